/*
 * Checks the memory manager, the overlapping move and the exception text that reports their
 * errors. The manager puts a header before each buffer and a guard after it, and uses them to find
 * the size and allocator again, to refuse foreign addresses and to notice an overrun. It also
 * keeps a running total of the bytes asked for, which most tests bring back to zero at the end.
 * Failures are told apart by the native error code that CodeOf picks out of the exception.
 */
#include "valdrin/foundation/vldmemory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

TEST(VldMemoryManager, RefusesZeroBytes) {
  TVldMemoryManager manager;
  EXPECT_EQ(CodeOf([&] { manager.GetMem(0); }), 30286);
}

TEST(VldMemoryManager, LimitRefusesWhatWouldPassItUntilMemoryIsReturned) {
  TVldMemoryManager manager(1000);
  void* first = manager.GetMem(600);
  std::string message;
  // 600 + 600 would pass the limit of 1000. The refused request must leave the total alone, or the
  // manager would run out of room it never handed out.
  EXPECT_EQ(CodeOf([&] { manager.GetMem(600); }, &message), 30004);
  EXPECT_EQ(message, "Memory limit exceeded (Limit = 1000 bytes) - Native error: 30004");
  EXPECT_EQ(manager.GetAllocatedSize(), 600);
  manager.FreeMem(first);
  void* second = manager.GetMem(600);
  EXPECT_EQ(manager.GetAllocatedSize(), 600);
  manager.FreeMem(second);
  EXPECT_EQ(manager.GetAllocatedSize(), 0);
}

// Each switch of allocator has a row on both sides: 713 + 13 = 726 still uses method 0 and 727
// uses 2, 64500 uses 2 and 64501 uses 0, and above 1048576 it is 2 again.
TEST(VldMemoryManager, ChoosesAllocatorBySizeClassOfTotalBlockSize) {
  struct Case {
    int64_t Size;
    uint8_t Method;
  };
  // The bounds apply to the size plus the 13 bytes of header and guard.
  const Case cases[] = {
      {1, 0}, {700, 0}, {713, 0}, {714, 2}, {720, 2}, {64487, 2}, {64488, 0}, {500000, 0}, {1048563, 0}, {1048564, 2},
      {2000000, 2},
  };
  TVldMemoryManager manager;
  for (const Case& c : cases) {
    void* p = manager.GetMem(c.Size);
    EXPECT_EQ(TVldMemoryManager::GetAllocationMethod(p), c.Method) << c.Size;
    EXPECT_EQ(manager.GetMemoryBufferSize(p), c.Size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);  // any value may live in a buffer
    std::memset(p, 0xAB, static_cast<size_t>(c.Size));  // the whole user area is usable
    manager.FreeMem(p);
  }
  EXPECT_EQ(manager.GetAllocatedSize(), 0);
}

TEST(VldMemoryManager, OverrunIsReportedAfterTheBlockIsReleased) {
  TVldMemoryManager manager;
  void* keep = manager.GetMem(5);
  void* p = manager.GetMem(16);
  // Flipping all bits is sure to change the guard byte, whatever value it holds.
  static_cast<uint8_t*>(p)[16] ^= 0xFF;  // one byte past the user data
  // The error comes after the release: the pointer is already null and only the 5 bytes of the
  // other block are still counted.
  EXPECT_EQ(CodeOf([&] { manager.FreeAndNillMem(p); }), 30137);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(manager.GetAllocatedSize(), 5);
  manager.FreeMem(keep);
}

TEST(VldMemoryManager, ForeignAddressesAreRejected) {
  TVldMemoryManager manager;
  std::array<uint8_t, 64> notABlock{};
  // Pointing 20 bytes into the array lets the manager look for a header in front of the address
  // without reading outside the array.
  void* p = notABlock.data() + 20;
  EXPECT_EQ(CodeOf([&] { manager.FreeAndNillMem(p); }), 30001);
  EXPECT_EQ(CodeOf([&] { manager.ReallocMem(p, 10, false); }), 30002);
  EXPECT_EQ(CodeOf([&] { manager.GetMemoryBufferSize(p); }), 30005);
  EXPECT_EQ(manager.GetMemoryBufferSize(nullptr), 0);
}

TEST(VldMemoryManager, ReallocKeepsContentsAndClearsTheNewTail) {
  TVldMemoryManager manager;
  void* p = manager.GetMem(10);
  std::memset(p, 0x5A, 10);
  manager.ReallocMemAndClearTail(p, 20);
  // Taken only after the call, since reallocation may move the block. For the same reason the
  // check after the second reallocation starts from p again.
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], 0x5A);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(manager.GetAllocatedSize(), 20);
  manager.ReallocMem(p, 4, false);
  EXPECT_EQ(manager.GetMemoryBufferSize(p), 4);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[3], 0x5A);
  manager.FreeAndNillMem(p);
  EXPECT_EQ(manager.GetAllocatedSize(), 0);
}

TEST(VldMemoryManager, ReallocFailuresAreWrapped) {
  TVldMemoryManager manager(100);
  void* p = manager.GetMem(50);
  std::string message;
  // The limit error is wrapped in a reallocation error with its own code, and the message keeps
  // the original text.
  EXPECT_EQ(CodeOf([&] { manager.ReallocMem(p, 200, false); }, &message), 30014);
  EXPECT_NE(message.find("ReallocMem error: Memory limit exceeded (Limit = 100 bytes)"), std::string::npos);
  EXPECT_EQ(manager.GetMemoryBufferSize(p), 50);  // the old block is untouched
  manager.FreeMem(p);
}

TEST(VldMemoryManager, SizesBeyondTheBlockFormatAreRefusedCleanly) {
  TVldMemoryManager manager;
  EXPECT_EQ(CodeOf([&] { manager.GetMem(int64_t{1} << 40); }), 30015);
  // A negative size has its own code, distinct from the 30286 for zero bytes, and nothing is added
  // to the total.
  EXPECT_EQ(CodeOf([&] { manager.GetMem(-5); }), 30015);
  EXPECT_EQ(manager.GetAllocatedSize(), 0);
}

TEST(VldMemoryManager, AllocMemClearsAndFreeMemorySizeRespectsTheLimit) {
  TVldMemoryManager manager(4096);
  void* p = manager.AllocMem(100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<const uint8_t*>(p)[i], 0);
  manager.FreeMem(p);
  EXPECT_EQ(manager.GetFreeMemorySize(), 4096);
  EXPECT_EQ(manager.GetLastFreeMemorySize(), 4096);
  TVldMemoryManager unlimited;
  EXPECT_GT(unlimited.GetFreeMemorySize(), 0);
}

TEST(VldMemoryManager, CountsStayExactUnderConcurrentUse) {
  TVldMemoryManager manager;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 2000; ++i) {
        // The first request is 1 to 900 bytes and the second up to 25991, so blocks keep crossing
        // the bound at 713 bytes and changing allocator while other threads do the same. Each
        // thread touches only its own blocks; the manager is all they share.
        void* p = manager.GetMem(1 + (i * 7 + t) % 900);
        manager.ReallocMem(p, 1 + (i * 13 + t) % 70000, true);
        manager.FreeMem(p);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(manager.GetAllocatedSize(), 0);
}

TEST(VldMove, CopiesOverlappingRangesAsAMemoryMove) {
  for (int shift = -5; shift <= 5; ++shift) {
    std::array<uint8_t, 32> buffer{};
    for (int i = 0; i < 32; ++i) buffer[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 32> expected = buffer;
    std::memmove(expected.data() + 10 + shift, expected.data() + 10, 12);
    // VldMove takes the source first, the opposite of memmove. With shifts of -5 to 5 the 12 bytes
    // overlap on either side and stay within 5 to 26 of the buffer.
    VldMove(buffer.data() + 10, buffer.data() + 10 + shift, 12);
    EXPECT_EQ(buffer, expected) << shift;
  }
}

TEST(EVldException, MessageEndsInTheFiveDigitNativeCode) {
  EXPECT_EQ(EVldException(20056, "Buffer size exceeded").GetMessage(), "Buffer size exceeded - Native error: 20056");
  EXPECT_EQ(EVldException(123, "Short").GetMessage(), "Short - Native error: 00123");
  const EVldException e(30044, "Cannot compare Incompatible DataTypes: '%s' and '%s'",
                        {std::string("BLOB"), std::string("MEMO")});
  EXPECT_EQ(e.GetMessage(), "Cannot compare Incompatible DataTypes: 'BLOB' and 'MEMO' - Native error: 30044");
  EXPECT_EQ(e.GetNativeError(), 30044);
  EXPECT_STREQ(e.what(), e.GetMessage().c_str());
}

TEST(EVldException, ArgumentsThatDoNotFitTheFormatAreNamedInvalid) {
  // A format that does not fit its arguments must not raise a second error while the first is
  // being reported, so the raw format is kept and marked.
  EXPECT_EQ(EVldException(30004, "Limit = %d bytes", {std::string("x")}).GetMessage(),
            "Limit = %d bytes Arguments are invalid! - Native error: 30004");
  EXPECT_EQ(EVldException(30004, "%s and %s", {std::string("x")}).GetMessage(),
            "%s and %s Arguments are invalid! - Native error: 30004");
  EXPECT_EQ(EVldException(30004, "%5d|%-4s|%%|%.3d", {int64_t{42}, std::string("ab"), int64_t{7}}).GetMessage(),
            "   42|ab  |%|007 - Native error: 30004");
}

}  // namespace
}  // namespace valdrin
