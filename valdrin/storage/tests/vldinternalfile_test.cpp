/*
 * Exercises paged internal files on a test store of 256-byte pages: streams written under a
 * session and published by ApplyChanges, and direct files that are read, written and byte-locked
 * in place. A test typically creates a file, applies the changes of the session that made it, then
 * checks the result through the file object and often through the raw pages as well. Pages form a
 * chain linked at header offset 10, and a file's content is preceded by a 10-byte header at offset
 * 40 of its first page. The damage tests overwrite raw bytes after the commit and expect a
 * particular error code.
 */
#include "valdrin/storage/vldinternalfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/storage/tests/vldteststore.h"

namespace valdrin {
namespace {

using testing::ErrorCodeOf;
using testing::TTestPageStore;

// Small pages let a few hundred bytes span several pages, so page borders are crossed with little
// data.
constexpr uint16_t kPageSize = 256;
// Data bytes per page, 256 - 40 = 216, so the raw-page checks find the first data byte at offset
// 40. The first page gives 10 of the 216 to the stream header, which leaves 206 for content.
constexpr int32_t kData = kPageSize - 40;  // D
constexpr uint16_t kMetaData = 8;
constexpr uint16_t kTableLocks = 7;

// Text that compresses, with a little noise.
std::vector<uint8_t> SampleBytes(size_t Size, uint32_t Seed = 7) {
  static const char Text[] = "CREATE TABLE Customers (Id INTEGER, Name VARCHAR(40)); ";
  // A fixed seed yields the same bytes on each run, so a failing size can be repeated.
  std::mt19937 Random(Seed);
  std::vector<uint8_t> Bytes(Size);
  // Indexes 0, 97, 194 and so on take a random byte; the others repeat the text without its
  // closing NUL, which the - 1 leaves out. Size 0 gives an empty vector.
  for (size_t i = 0; i < Size; ++i)
    Bytes[i] = i % 97 == 0 ? static_cast<uint8_t>(Random()) : static_cast<uint8_t>(Text[i % (sizeof Text - 1)]);
  return Bytes;
}

// The chain as the file holds it, from the page headers.
std::vector<int32_t> RawChain(TTestPageStore& Store, int32_t First) {
  std::vector<int32_t> Chain;
  // -1 ends a chain. The cap of 1000 pages makes the walk return even when the links form a loop.
  for (int32_t PageNo = First; PageNo != -1 && Chain.size() < 1000;) {
    Chain.push_back(PageNo);
    // The link to the next page is a little-endian number at byte 10 of the page header, the same
    // field the damage cases with At 10 overwrite.
    PageNo = LoadInt32LE(&Store.RawPage(PageNo)[10]);
  }
  return Chain;
}

// The store is opened in the constructor, so a test body can create files at once. The cache
// capacity is a parameter so that a derived fixture can switch caching off with 0.
class InternalFileTest : public ::testing::Test {
protected:
  explicit InternalFileTest(int32_t CacheCapacity = 16) : Store(kPageSize, 8, CacheCapacity) { Store.Open(); }
  TTestPageStore Store;
};

class UncachedInternalFileTest : public InternalFileTest {
protected:
  // Without a cache every read goes to the file, so damage shows at once.
  UncachedInternalFileTest() : InternalFileTest(0) {}
};

// Writes under session 0 and reads back through a second object under session 1, so the data has
// to travel through the store and not through the writer's own state.
TEST_F(InternalFileTest, TransactedStreamsReadBackWithEveryCompression) {
  const struct {
    uint8_t Algorithm;
    int32_t Level;
  } Methods[] = {{acaNone, 0}, {acaZLIB, 6}, {acaBZIP, 9}, {acaPPM, 2}};
  // The sizes sit on both sides of the first page border: 206 stored bytes plus the 10-byte header
  // fill 216 exactly, 207 need a second page. 0 and 1 are the smallest streams, 1000 and 6000 take
  // several pages when stored uncompressed.
  const int32_t Sizes[] = {0, 1, kData - 10, kData - 9, 1000, 6000};
  for (const auto& Method : Methods) {
    for (int32_t Size : Sizes) {
      SCOPED_TRACE(std::string(VldCompressionAlgorithmNames[Method.Algorithm]) + ", " + std::to_string(Size) +
                   " bytes");
      const auto Data = SampleBytes(static_cast<size_t>(Size), static_cast<uint32_t>(Size));
      TVldInternalDBTransactedAccessFile Writer(Store, kMetaData);
      Writer.CreateFile(0);
      Writer.WriteFile(0, Data.data(), Method.Level, Method.Algorithm, Size);
      Store.ApplyChanges(0);

      TVldInternalDBTransactedAccessFile Reader(Store, kMetaData);
      Reader.OpenFile(Writer.GetStartPageNo());
      // The outputs start at values that none of the expected results has, so an output left unset
      // fails the checks.
      int32_t Stored = -1, Uncompressed = -1;
      uint8_t Compression = 0xFF;
      bool Loaded = false;
      Reader.GetFileSize(1, Stored, Uncompressed, Compression, Loaded, true);
      EXPECT_EQ(Uncompressed, Size);
      // An empty stream is recorded as uncompressed whatever method was asked for.
      EXPECT_EQ(Compression, Size == 0 ? uint8_t{acaNone} : Method.Algorithm);
      if (Method.Algorithm == acaNone) {
        EXPECT_EQ(Stored, Size);
      } else if (Size >= 1000) {
        // Tiny inputs may not shrink at all, so the ratio is tested from 1000 bytes up.
        EXPECT_LT(Stored, Size / 2);
      }
      // The chain must be as long as the stored size needs, not the uncompressed size; a
      // compressed stream that kept extra pages would fail here.
      EXPECT_EQ(RawChain(Store, Writer.GetStartPageNo()).size(),
                static_cast<size_t>(GetPageCountForDataSize(Stored, kData)));

      // One spare byte holding 0xEE shows whether a read writes past the requested length. It also
      // keeps the buffer non-empty for size 0.
      std::vector<uint8_t> Back(static_cast<size_t>(Size) + 1, 0xEE);
      Reader.ReadFile(1, Back.data(), Size, true);
      EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Back.begin()));
      EXPECT_EQ(Back[static_cast<size_t>(Size)], 0xEE);
      // Asking for one byte more than the stream holds is an error and not a short read.
      EXPECT_EQ(ErrorCodeOf([&] { Reader.ReadFile(1, Back.data(), Size + 1, true); }), 30387);
    }
  }
}

// Pins the on-disk layout at the page border, so a change to the header length or the data offset
// fails here even if reading and writing still agree with each other.
TEST_F(InternalFileTest, StreamFillsOnePageThenContinuesAtTheNextDataArea) {
  const auto Data = SampleBytes(kData - 9);
  TVldInternalDBTransactedAccessFile File(Store, kMetaData);
  File.CreateFile(0);
  File.WriteFile(0, Data.data(), 0, acaNone, kData - 10);
  Store.ApplyChanges(0);
  EXPECT_EQ(RawChain(Store, File.GetStartPageNo()).size(), 1u);
  // 10 + 207 = 217 bytes, one more than a page takes, so a second page joins the chain.
  File.WriteFile(0, Data.data(), 0, acaNone, kData - 9);
  Store.ApplyChanges(0);
  const auto Chain = RawChain(Store, File.GetStartPageNo());
  ASSERT_EQ(Chain.size(), 2u);
  const auto First = Store.RawPage(Chain[0]);
  // Header as stored: byte 40 holds its own length, 10, and bytes 41 to 44 the stored size.
  // Content starts at 40 + 10 = 50.
  EXPECT_EQ(First[40], 10);
  EXPECT_EQ(LoadInt32LE(&First[41]), kData - 9);
  EXPECT_EQ(First[50], Data[0]);
  // The first page took Data[0] to Data[205], so Data[206] opens the second page. That page has no
  // stream header, hence offset 40.
  EXPECT_EQ(Store.RawPage(Chain[1])[40], Data[kData - 10]);
}

// The file itself is committed empty first, so the other session can open it; just the 700 bytes
// written afterwards are pending.
TEST_F(InternalFileTest, UncommittedStreamStaysPrivateToItsSession) {
  TVldInternalDBTransactedAccessFile Mine(Store, kMetaData);
  Mine.CreateFile(0);
  Store.ApplyChanges(0);
  const auto Data = SampleBytes(700);
  Mine.WriteFile(0, Data.data(), 0, acaNone, 700);

  TVldInternalDBTransactedAccessFile Theirs(Store, kMetaData);
  Theirs.OpenFile(Mine.GetStartPageNo());
  // Session 1 still sees the committed size 0, and therefore even a one-byte read is past the end.
  EXPECT_EQ(Theirs.GetSize(1), 0);
  uint8_t Byte = 0;
  EXPECT_EQ(ErrorCodeOf([&] { Theirs.ReadFile(1, &Byte, 1, true); }), 30387);
  Store.ApplyChanges(0);
  // The same object reports the new size without being reopened, so a size must not be kept from
  // the earlier call.
  EXPECT_EQ(Theirs.GetSize(1), 700);
  std::vector<uint8_t> Back(700);
  Theirs.ReadFile(1, Back.data(), 700, true);
  EXPECT_EQ(Back, Data);
}

// Follows the chain from five pages to two and checks that the rest goes back to the free-space
// map.
TEST_F(InternalFileTest, ShrinkingEndsTheChainAndReleasesTheCutPages) {
  const auto Data = SampleBytes(1000);
  TVldInternalDBTransactedAccessFile File(Store, kMetaData);
  File.CreateFile(0);
  File.WriteFile(0, Data.data(), 0, acaNone, 1000);
  Store.ApplyChanges(0);
  const auto Before = RawChain(Store, File.GetStartPageNo());
  // 1000 + 10 = 1010 bytes, and 1010 / 216 rounds up to 5 pages.
  ASSERT_EQ(Before.size(), 5u);
  // 216 + 10 = 226 bytes, so two pages stay and the chain must end after the second.
  File.WriteFile(0, Data.data(), 0, acaNone, kData);
  Store.ApplyChanges(0);
  const auto After = RawChain(Store, File.GetStartPageNo());
  ASSERT_EQ(After.size(), 2u);
  // The second page is the one used before: rewriting keeps the front of the chain instead of
  // allocating anew.
  EXPECT_EQ(After[1], Before[1]);
  // Pages 2 to 4 of the old chain must be marked unused, otherwise each shrink would leak them.
  for (size_t i = 2; i < Before.size(); ++i) EXPECT_FALSE(Store.FreeSpace->GetPageUsageFromPFS(Before[i])) << i;
  std::vector<uint8_t> Back(kData);
  File.ReadFile(0, Back.data(), kData, true);
  EXPECT_TRUE(std::equal(Back.begin(), Back.end(), Data.begin()));
}

TEST_F(InternalFileTest, DeletingReleasesTheWholeChain) {
  const auto Data = SampleBytes(600);
  TVldInternalDBTransactedAccessFile File(Store, kMetaData);
  File.CreateFile(0);
  File.WriteFile(0, Data.data(), 0, acaNone, 600);
  Store.ApplyChanges(0);
  // The chain has to be read before the delete, because the page numbers are needed afterwards to
  // look up their usage.
  const auto Chain = RawChain(Store, File.GetStartPageNo());
  // The file is open at this point; deleting it also closes the object.
  File.DeleteFile(0, -1);
  EXPECT_FALSE(File.GetIsOpened());
  Store.ApplyChanges(0);
  for (int32_t PageNo : Chain) EXPECT_FALSE(Store.FreeSpace->GetPageUsageFromPFS(PageNo)) << PageNo;
}

// Creates and opens with separate objects, so the page list must come from the stored links.
TEST_F(InternalFileTest, DirectFileIsReadAndWrittenInPlaceAcrossPages) {
  TVldInternalDBDirectAccessFile Creator(Store, kTableLocks);
  const int32_t First = Creator.CreateFile(3 * kData);
  // Direct files are created under VldEngineSessionID, so that is the session whose changes must
  // be applied before the chain can be read from the file.
  Store.ApplyChanges(VldEngineSessionID);

  TVldInternalDBDirectAccessFile File(Store, kTableLocks);
  File.OpenFile(First);
  EXPECT_EQ(File.GetSize(), 3 * kData);
  // 3 x 216 + 10 = 658 bytes, which takes four pages; the header pushes the last 10 bytes onto a
  // page of their own.
  ASSERT_EQ(File.GetPageList().size(), 4u);
  EXPECT_EQ(File.GetPageList(), RawChain(Store, First));
  const auto Data = SampleBytes(2 * kData);
  // Position 196 is stream offset 206, so the 432 bytes split into 10 on the first page, 216 on
  // the second and 206 on the third. This covers a partial start, a full page and a partial end.
  File.WriteBuffer(Data.data(), 2 * kData, kData - 20);
  std::vector<uint8_t> Back(2 * kData);
  File.ReadBuffer(Back.data(), 2 * kData, kData - 20);
  EXPECT_EQ(Back, Data);
  // Straight in the file, no commit needed: position D - 10 is data offset 0
  // of the second page.
  EXPECT_EQ(Store.RawPage(File.GetPageList()[1])[40], Data[10]);
  // The last valid position is 647. Two bytes from there would end beyond the file, and the write
  // is refused instead of growing it; locking uses its own code for a position outside 0 to 647.
  EXPECT_EQ(ErrorCodeOf([&] { File.WriteBuffer(Data.data(), 2, 3 * kData - 1); }), 20158);
  EXPECT_EQ(ErrorCodeOf([&] { File.LockByte(3 * kData); }), 20159);
  EXPECT_EQ(ErrorCodeOf([&] { File.LockByte(-1); }), 20159);
}

// The created size is 5, yet lock positions up to the end of the page's data area are accepted.
TEST_F(InternalFileTest, OnePageDirectFileServesTheWholePage) {
  TVldInternalDBDirectAccessFile File(Store, kTableLocks);
  const int32_t First = File.CreateFile(5);
  Store.ApplyChanges(VldEngineSessionID);
  File.OpenFile(First);
  EXPECT_EQ(File.GetSize(), 5);
  // 216 - 10 = 206 usable positions, so 205 is the last that can be locked and 206 is refused.
  EXPECT_EQ(File.GetOpenedSize(), kData - 10);
  EXPECT_TRUE(File.LockByte(kData - 11));
  EXPECT_TRUE(File.UnlockByte(kData - 11));
  EXPECT_EQ(ErrorCodeOf([&] { File.LockByte(kData - 10); }), 20159);
}

TEST_F(InternalFileTest, RegionLockTestSeesEveryPageOfTheRegion) {
  TVldInternalDBDirectAccessFile File(Store, kTableLocks);
  const int32_t First = File.CreateFile(3 * kData);
  Store.ApplyChanges(VldEngineSessionID);
  File.OpenFile(First);
  // A second handle on the same file stands in for another process, since its locks conflict with
  // those of the store's handle.
  platform::File Other;
  ASSERT_TRUE(Other.Open(Store.File.Path(), platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting));
  // Position D + 5 is the region's last byte, on the second page.
  const int32_t Last = kData + 5;
  // Position 221 is stream offset 231, which is data offset 15 of the second page and byte 55 of
  // the raw page.
  ASSERT_TRUE(Other.Lock(Store.Offset(File.GetPageList()[1]) + 40 + (Last + 10 - kData), 1));
  // The region 186 to 221 includes the locked byte; one byte shorter, it ends at 220 and must be
  // reported free. An error of one in the page split would show in one of the two.
  EXPECT_TRUE(File.IsRegionLocked(kData - 30, Last - (kData - 30) + 1));
  EXPECT_FALSE(File.IsRegionLocked(kData - 30, Last - (kData - 30)));
  EXPECT_TRUE(File.IsByteLocked(Last));
  // An empty region has nothing that could be locked.
  EXPECT_FALSE(File.IsRegionLocked(0, 0));
  // And across three pages with the lock on the middle one.
  EXPECT_TRUE(File.IsRegionLocked(10, 2 * kData + 10));
  // The file lock is taken on the first byte of the chain's first page, which is where the other
  // handle looks for it.
  ASSERT_TRUE(File.LockFile());
  EXPECT_TRUE(Other.IsRangeLockedByOther(Store.Offset(First), 1));
  EXPECT_TRUE(File.UnlockFile());
}

// The lock manager on a real locks file: lock bytes inside pages of a chain.
class DirectLockHost final : public TVldLockFileHost {
public:
  // The host keeps a reference, so the store must outlive it and the lock files it hands out.
  explicit DirectLockHost(TTestPageStore& Store) : Store(Store) {}
  // With false the manager takes real locks; an exclusive database would grant them without using
  // the file.
  bool GetExclusive() const override { return false; }
  std::unique_ptr<TVldLockBytesFile> NewLockBytesFile() override {
    return std::make_unique<TVldInternalDBDirectAccessFile>(Store, kTableLocks);
  }
  TTestPageStore& Store;
};

// Joins the lock manager to direct files, so that lock positions beyond the first page are
// translated through the chain. Slots 38 and 39 are the last ones of the 40.
TEST_F(InternalFileTest, TableLocksLiveInTheLocksFileChain) {
  DirectLockHost Host(Store);
  constexpr int32_t Slots = 40;  // 480 bytes: three pages
  TVldTableLocksFile Locks(Host);
  const int32_t Table = Locks.CreateFile(Slots);
  Store.ApplyChanges(VldEngineSessionID);
  Locks.OpenFile(Table);
  EXPECT_EQ(Locks.GetSessionCount(), Slots);
  TVldDatabaseTableLockManager Manager(Slots, Host);
  // S held by session 39 shuts out RW and admits IS, so session 0 must find the lock of the
  // highest slot.
  EXPECT_TRUE(Manager.LockTable(39, ltS, false, false, 100, 1, Locks));
  EXPECT_FALSE(Manager.LockTable(0, ltRW, false, false, 100, 1, Locks));
  EXPECT_TRUE(Manager.LockTable(0, ltIS, false, false, 100, 1, Locks));
  // The record lock excludes the same page and item for session 2 until session 38 releases it.
  EXPECT_TRUE(Manager.LockRecord(38, Locks, 100, 1, TVldPageItemID{77, 5}));
  EXPECT_FALSE(Manager.LockRecord(2, Locks, 100, 1, TVldPageItemID{77, 5}));
  EXPECT_TRUE(Manager.UnlockRecord(38, Locks, TVldPageItemID{77, 5}));
  EXPECT_TRUE(Manager.LockRecord(2, Locks, 100, 1, TVldPageItemID{77, 5}));
  EXPECT_TRUE(Manager.UnlockRecord(2, Locks, TVldPageItemID{77, 5}));
  EXPECT_TRUE(Manager.UnlockTable(39, ltS, false, false, Locks));
  EXPECT_TRUE(Manager.UnlockTable(0, ltIS, false, false, Locks));
  EXPECT_NO_THROW(Manager.CheckNoLocks());
}

TEST_F(UncachedInternalFileTest, DamagedDirectChainsAreRefused) {
  const struct {
    const char* Name;
    int32_t Page;  // index in the chain
    int32_t At;
    int32_t Value;
    int Width;
    int32_t Code;
  } Cases[] = {
      {"loop back to the first page", 1, 10, -100, 4, 20237},
      {"link below -1", 0, 10, -7, 4, 20237},
      {"link beyond the file", 1, 10, 1000000, 4, 20155},
      {"link to a page of another type", 0, 10, 0, 4, 20155},
      {"header size byte", 0, 40, 9, 1, 20237},
      {"negative stored size", 0, 41, -1, 4, 20237},
      {"size beyond the chain", 0, 41, 20 * kData, 4, 20237},
  };
  // In the tables -100 stands for the first page of the chain, whose number is known only at run
  // time. The bad page links split into two codes: 20237 for a loop or a number below -1, 20155
  // for a page that is outside the file or of another type.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new file for each case, because the damage stays in the pages of the previous one.
    TVldInternalDBDirectAccessFile File(Store, kTableLocks);
    const int32_t First = File.CreateFile(3 * kData);
    Store.ApplyChanges(VldEngineSessionID);
    const auto Chain = RawChain(Store, First);
    const int32_t Value = Case.Value == -100 ? First : Case.Value;
    uint8_t Bytes[4];
    StoreInt32LE(Bytes, Value);
    // The value is stored low byte first, so Width 1 writes just its lowest byte, as the header
    // length and compression fields need.
    Store.PutRaw(Chain[static_cast<size_t>(Case.Page)], Case.At, Bytes, static_cast<size_t>(Case.Width));
    TVldInternalDBDirectAccessFile Damaged(Store, kTableLocks);
    EXPECT_EQ(ErrorCodeOf([&] { Damaged.OpenFile(First); }), Case.Code);
    // A refused open must leave the object closed, not half open with part of a page list.
    EXPECT_FALSE(Damaged.GetIsOpened());
    // Deleting walks the links only, so only a damaged link stops it, and
    // then before anything is released.
    if (Case.At == 10) {
      EXPECT_EQ(ErrorCodeOf([&] { Damaged.DeleteFile(First); }), Case.Code);
    }
  }
}

TEST_F(UncachedInternalFileTest, DamagedTransactedChainsAreRefused) {
  const struct {
    const char* Name;
    int32_t Page;
    int32_t At;
    int32_t Value;
    int Width;
    int32_t Code;
  } Cases[] = {
      {"loop back to the first page", 2, 10, -100, 4, 20237},
      {"link below -1", 0, 10, -3, 4, 20237},
      {"link beyond the file", 1, 10, 1000000, 4, 10471},
      {"chain shorter than the size", 1, 10, -1, 4, 30388},
      {"header size byte", 0, 40, 0, 1, 20237},
      {"unknown compression", 0, 49, 7, 1, 20237},
      {"compressed bytes that do not decompress", 0, 49, acaZLIB, 1, 20189},
  };
  // 600 + 10 = 610 bytes make three pages, so page index 2 is the end of the chain and index 1 the
  // middle.
  const auto Data = SampleBytes(600);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TVldInternalDBTransactedAccessFile File(Store, kMetaData);
    File.CreateFile(0);
    File.WriteFile(0, Data.data(), 0, acaNone, 600);
    Store.ApplyChanges(0);
    const auto Chain = RawChain(Store, File.GetStartPageNo());
    ASSERT_EQ(Chain.size(), 3u);
    const int32_t Value = Case.Value == -100 ? File.GetStartPageNo() : Case.Value;
    uint8_t Bytes[4];
    StoreInt32LE(Bytes, Value);
    Store.PutRaw(Chain[static_cast<size_t>(Case.Page)], Case.At, Bytes, static_cast<size_t>(Case.Width));
    std::vector<uint8_t> Back(600);
    // The file object was opened before the damage, so the read itself has to check links and
    // header. Ending the chain after page 1 leaves 432 bytes for a stream of 610, which is 30388;
    // raw text labelled as ZLIB fails in decompression with 20189.
    EXPECT_EQ(ErrorCodeOf([&] { File.ReadFile(1, Back.data(), 600, true); }), Case.Code);
  }
}

TEST_F(UncachedInternalFileTest, LoopsFarDownALongChainAreRefused) {
  // Chains of a page or two are checked in place, longer ones in a set:
  // a loop is found wherever it closes.
  for (const size_t Back : {size_t{0}, size_t{7}, size_t{9}, size_t{11}}) {
    SCOPED_TRACE(Back);
    // 12 x 216 - 100 = 2492 bytes, with the header 2502, which fill twelve pages.
    const auto Data = SampleBytes(12 * kData - 100);
    TVldInternalDBTransactedAccessFile File(Store, kMetaData);
    File.CreateFile(0);
    File.WriteFile(0, Data.data(), 0, acaNone, static_cast<int32_t>(Data.size()));
    Store.ApplyChanges(0);
    const auto Chain = RawChain(Store, File.GetStartPageNo());
    ASSERT_EQ(Chain.size(), 12u);
    uint8_t Bytes[4];
    // Back is the index the last page is linked to: 0 closes the loop at the first page, 11 makes
    // the last page point to itself.
    StoreInt32LE(Bytes, Chain[Back]);
    Store.PutRaw(Chain.back(), 10, Bytes, 4);
    std::vector<uint8_t> Read(Data.size());
    EXPECT_EQ(ErrorCodeOf([&] { File.ReadFile(1, Read.data(), static_cast<int32_t>(Read.size()), true); }), 20237);
    // Rewriting follows the existing chain too, so it must stop at the loop with the same code.
    EXPECT_EQ(ErrorCodeOf([&] { File.WriteFile(1, Data.data(), 0, acaNone, static_cast<int32_t>(Data.size())); }),
              20237);
  }
}

// Calls on files that were not opened must raise an error naming the operation. The names are
// those in the message and can differ from the method: SetFileSize reports SetSize, the direct
// ReadBuffer reports DirectReadBuffer.
TEST_F(InternalFileTest, ClosedFilesNameTheOperation) {
  TVldInternalDBTransactedAccessFile Transacted(Store, kMetaData);
  TVldInternalDBDirectAccessFile Direct(Store, kTableLocks);
  uint8_t Byte = 0;
  const struct {
    const char* Operation;
    int32_t Code;
    std::function<void()> Call;
  } Cases[] = {
      {"GetSize", 30389, [&] { Transacted.GetSize(0); }},
      {"ReadFile", 30389, [&] { Transacted.ReadFile(0, &Byte, 1, true); }},
      {"WriteFile", 30389, [&] { Transacted.WriteFile(0, &Byte, 0, acaNone, 1); }},
      {"SetSize", 30389, [&] { Transacted.SetFileSize(0, 1, acaNone, 1); }},
      {"GetSize", 20156, [&] { Direct.GetSize(); }},
      {"DirectReadBuffer", 20156, [&] { Direct.ReadBuffer(&Byte, 1, 0); }},
      {"DirectWriteBuffer", 20156, [&] { Direct.WriteBuffer(&Byte, 1, 0); }},
      {"LockFile", 20156, [&] { Direct.LockFile(); }},
      {"UnlockFile", 20156, [&] { Direct.UnlockFile(); }},
      {"LockByte", 20156, [&] { Direct.LockByte(0); }},
      {"UnlockByte", 20156, [&] { Direct.UnlockByte(0); }},
      {"IsByteLocked", 20156, [&] { Direct.IsByteLocked(0); }},
      {"IsRegionLocked", 20156, [&] { Direct.IsRegionLocked(0, 1); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Operation);
    try {
      Case.Call();
      ADD_FAILURE() << "no exception";
    } catch (const EVldException& E) {
      EXPECT_EQ(E.GetNativeError(), Case.Code);
      EXPECT_NE(std::string(E.what()).find(std::string("(") + Case.Operation + ") on closed internal file"),
                std::string::npos)
          << E.what();
    }
  }
  // CreateFile leaves the object open, so a second call on it is refused, with a separate code for
  // each file kind.
  Transacted.CreateFile(0);
  EXPECT_EQ(ErrorCodeOf([&] { Transacted.CreateFile(0); }), 30383);
  Direct.CreateFile(1);
  EXPECT_EQ(ErrorCodeOf([&] { Direct.CreateFile(1); }), 20157);
  // The two creations are pending under different sessions, so both are applied.
  Store.ApplyChanges(0);
  Store.ApplyChanges(VldEngineSessionID);
}

}  // namespace
}  // namespace valdrin
