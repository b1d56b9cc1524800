// The memo and blob block files: their bytes, chains and free list, and
// what damaged files do.

#include "brenmox/tables/bmxblobfile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/text.h"

namespace brenmox {
namespace {

// Takes the four bytes from the highest down, shifting the earlier ones up, so 00 01 00 00 gives
// 256. The cast to uint8_t keeps a char above 0x7F from being sign-extended over the bytes already
// read.
uint32_t U32(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + std::size_t(i)]);
  return v;
}

// The inverse of U32: 65769, which is 0x000100E9, becomes E9 00 01 00. Patch plants such a field
// in a stored file.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(uint8_t(v >> (8 * i)));
  return s;
}

class BlockFileTest : public ::testing::Test {
protected:
  BlockFileTest() {
    // Static, so the number runs on from one fixture to the next: \blocks1\, then \blocks2\.
    static int counter = 0;
    Dir = "\\blocks" + std::to_string(++counter) + "\\";
    Fs.ForcePath(Dir);
    Manager.RegisterClient(1, 4096);
  }
  // The files a test makes are locals of its body, so they are gone before this runs and before Fs
  // and Manager, which their storage points to, are destroyed.
  ~BlockFileTest() override { Manager.UnregisterClient(1, 4096); }

  // Builds a file object over a storage of client 1, the one registered in the constructor. It is
  // not open yet: the caller goes on with NewFile or Open. A blockSize of 0 leaves the file's own
  // default, 256 for a memo file.
  template <class File>
  std::unique_ptr<File> Make(const std::string& name, int32_t blockSize = 0) {
    auto storage = std::make_unique<TBmxClientStorage>(&Manager, &Fs, 1);
    storage->SetFileName(platform::AnsiToWide(Dir + name));
    auto file = std::make_unique<File>(std::move(storage));
    if (blockSize > 0) file->SetBlockSize(blockSize);
    return file;
  }
  // The file's bytes on disk.
  std::string Bytes(const std::string& name) {
    // Reads straight from the file system, past the page manager, which is why the tests call
    // Flush first.
    const int32_t h = Fs.OpenFile(Dir + name, fmOpenRead | fmShareDenyNone);
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_GE(h, 0);
    std::string bytes(std::size_t(Fs.GetFileSize(h)), '\0');
    Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs.CloseFile(h);
    return bytes;
  }
  // Overwrites bytes in place behind the file object's back, so the tests close or drop that
  // object first and open the file again afterwards. A failed ASSERT_GE ends this function but not
  // the calling test.
  void Patch(const std::string& name, int64_t at, const std::string& bytes) {
    const int32_t h = Fs.OpenFile(Dir + name, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0);
    Fs.FileWrite(h, at, bytes.data(), int32_t(bytes.size()));
    Fs.CloseFile(h);
  }

  std::string Dir;
  TMrvMemoryFileSystem Fs;
  TBmxPageManager Manager;
};

// A block starts with a four-byte link and the text follows it, here at 256 + 4 = 260. The break
// is stored as \r alone and a zero byte ends the text.
TEST_F(BlockFileTest, MemoTextIsStoredWithOneCarriageReturnPerLineBreak) {
  auto memo = Make<TBmxMemoFile>("t.mmo");
  ASSERT_EQ(memo->NewFile(), 0);
  const int32_t first = memo->WriteString(0, "ab\r\nc");
  ASSERT_EQ(first, 1);
  ASSERT_EQ(memo->Flush(), 0);
  const std::string bytes = Bytes("t.mmo");
  // Control block: free head 2, one block, block size 256.
  EXPECT_EQ(U32(bytes, 0), 2u);
  // A free head one past the last block, 2 with one block in the file, means that the free list is
  // empty.
  EXPECT_EQ(U32(bytes, 4), 1u);
  EXPECT_EQ(U32(bytes, 8), 256u);
  // A link of -1 marks the last block of a memo's chain.
  EXPECT_EQ(int32_t(U32(bytes, 256)), -1);
  // The length is passed because a string built from the bare literal would stop before the zero
  // byte.
  EXPECT_EQ(bytes.substr(260, 5), std::string("ab\rc\0", 5));

  std::string text;
  ASSERT_EQ(memo->ReadMemo(first, text, false, -1), 0);
  EXPECT_EQ(text, "ab\r\nc");
  // With the flag set, the line break comes back as a single space.
  ASSERT_EQ(memo->ReadMemo(first, text, true, -1), 0);
  EXPECT_EQ(text, "ab c");
  // The break counts as two characters, as it is read back, although one is stored.
  EXPECT_EQ(memo->CalcMemoLength(first), 5);
  // A line break that would pass the limit goes whole.
  ASSERT_EQ(memo->ReadMemo(first, text, false, 3), 0);
  EXPECT_EQ(text, "ab");
  // A lone line feed is a line break as well.
  const int32_t lf = memo->WriteString(0, "x\ny");
  ASSERT_EQ(memo->ReadString(lf, text), 0);
  EXPECT_EQ(text, "x\r\ny");
}

// A block of 256 holds 252 bytes after its link, and the end byte needs room too: 251 + 1 = 252
// fits one block, 252 + 1 = 253 takes two, and 504 + 1 = 505 takes three.
TEST_F(BlockFileTest, MemoOfAFullBlockTakesOneMoreForItsEnd) {
  auto memo = Make<TBmxMemoFile>("t.mmo");
  ASSERT_EQ(memo->NewFile(), 0);
  const struct {
    std::size_t Length;
    int32_t Blocks;
  } cases[] = {{1, 1}, {251, 1}, {252, 2}, {253, 2}, {504, 3}, {1000, 4}};
  for (const auto& c : cases) {
    const int32_t before = memo->GetBlockCount();
    std::string text(c.Length, 'x');
    // Letters only: a line break would make the stored length differ from the text's length.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    const int32_t first = memo->WriteString(0, text);
    ASSERT_GT(first, 0);
    // Nothing is freed in this test, so the growth of the block count is the number of blocks this
    // value took.
    EXPECT_EQ(memo->GetBlockCount() - before, c.Blocks) << c.Length;
    std::string back;
    ASSERT_EQ(memo->ReadString(first, back), 0);
    EXPECT_EQ(back, text);
    EXPECT_EQ(memo->CalcMemoLength(first), int32_t(c.Length));
  }
}

// The first block gives four bytes to its link and four to the blob's length, which leaves 504 of
// 512; later blocks lose just the link and hold 508. So 504 + 508 = 1012 bytes fill two blocks,
// and one byte more takes a third.
TEST_F(BlockFileTest, BlobLengthDecidesItsBlocks) {
  auto blob = Make<TBmxBlobFile>("t.blb", 512);
  ASSERT_EQ(blob->NewFile(), 0);
  const struct {
    int32_t Length;
    int32_t Blocks;
  } cases[] = {{0, 0}, {1, 1}, {504, 1}, {505, 2}, {504 + 508, 2}, {504 + 509, 3}};
  for (const auto& c : cases) {
    const int32_t before = blob->GetBlockCount();
    std::string data(std::size_t(c.Length), '\0');
    // The pattern contains zero bytes, the first at i = 219 (219 * 7 + 3 = 1536), so a blob that
    // ended at a zero as a memo does would fail here.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    const int32_t first = blob->WriteString(0, data);
    ASSERT_GE(first, 0);
    // Block 0 is the control block, so 0 is free to stand for a value without blocks.
    EXPECT_EQ(first == 0, c.Length == 0);
    EXPECT_EQ(blob->GetBlockCount() - before, c.Blocks) << c.Length;
    std::string back;
    ASSERT_EQ(blob->ReadString(first, back), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(blob->CalcBlobLength(first), c.Length);
  }
  // The type is the first two bytes; a blob shorter than that has none.
  EXPECT_EQ(blob->ReadBlobType(blob->WriteString(0, std::string("\x34\x12zz", 4))), 0x1234);
  EXPECT_EQ(blob->ReadBlobType(blob->WriteString(0, "z")), 0);
  // 505 bytes: the second block holds the last byte at offset 4.
  ASSERT_EQ(blob->Flush(), 0);
  const std::string bytes = Bytes("t.blb");
  // The cases before this one took no block, block 1 and block 2, so the 505 bytes start in block
  // 3, with the length right after the link.
  EXPECT_EQ(U32(bytes, 512 * 3 + 4), 505u);
}

// 300 letters and the end byte make 301 bytes, thus two blocks. The replacement lands in 3 and 4
// because 1 and 2 are not free until it is written; the value after it then fits without growing
// the file.
TEST_F(BlockFileTest, ANewValueIsWrittenBeforeTheOldChainIsFreed) {
  auto memo = Make<TBmxMemoFile>("t.mmo");
  ASSERT_EQ(memo->NewFile(), 0);
  const int32_t first = memo->WriteString(0, std::string(300, 'a'));  // blocks 1, 2
  const int32_t second = memo->WriteString(first, std::string(300, 'b'));
  EXPECT_EQ(second, 3);  // not the blocks of the value it replaces
  EXPECT_EQ(memo->GetFreeHead(), first);
  // The freed blocks are taken first by the next value.
  EXPECT_EQ(memo->WriteString(0, std::string(300, 'c')), first);
  EXPECT_EQ(memo->GetBlockCount(), 4);
  std::string text;
  ASSERT_EQ(memo->ReadString(second, text), 0);
  EXPECT_EQ(text, std::string(300, 'b'));
  // An empty value frees the chain and has none.
  EXPECT_EQ(memo->WriteString(second, ""), 0);
  EXPECT_EQ(memo->GetFreeHead(), second);
}

TEST_F(BlockFileTest, ValuesSurviveReopeningAndTheStoredBlockSizeIsUsed) {
  {
    auto blob = Make<TBmxBlobFile>("t.blb", 1024);
    ASSERT_EQ(blob->NewFile(), 0);
    ASSERT_EQ(blob->WriteString(0, std::string(3000, 'q')), 1);
    ASSERT_EQ(blob->Flush(), 0);
  }
  // The 512 asked for here gives way to the stored 1024. Block offsets computed with 512 would
  // miss the chain.
  auto blob = Make<TBmxBlobFile>("t.blb", 512);
  ASSERT_EQ(blob->Open(false, false), 0);
  EXPECT_EQ(blob->GetBlockSize(), 1024);
  std::string data;
  ASSERT_EQ(blob->ReadString(1, data), 0);
  EXPECT_EQ(data, std::string(3000, 'q'));
  blob->Close();
  // A stored block size of 0 stands for 4096.
  auto big = Make<TBmxBlobFile>("z.blb", 4096);
  ASSERT_EQ(big->NewFile(), 0);
  ASSERT_EQ(big->WriteString(0, std::string(5000, 'z')), 1);
  ASSERT_EQ(big->Flush(), 0);
  big->Close();
  Patch("z.blb", 8, LE32(0));
  ASSERT_EQ(big->Open(false, false), 0);
  EXPECT_EQ(big->GetBlockSize(), 4096);
  EXPECT_FALSE(big->GetDamaged());
  ASSERT_EQ(big->ReadString(1, data), 0);
  EXPECT_EQ(data, std::string(5000, 'z'));
}

// Open still returns 0 for such a file; the damage shows in GetDamaged, and a write then gets
// -113. A block size of 8 would be used up by the link and the length, with no byte left for data.
TEST_F(BlockFileTest, ControlBlocksThatCannotBeRightOpenDamagedAndRefuseWrites) {
  const struct {
    const char* What;
    int64_t Offset;
    uint32_t Value;
  } cases[] = {
      {"block size above the limit", 8, 65769},
      {"negative block size", 8, 0xFFFFFFF0u},
      {"block size too small for a block", 8, 8},
      {"free head beyond the end", 0, 100000},
      {"negative block count", 4, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    {
      // The inner scope ends this object before Patch changes the bytes beneath it.
      auto blob = Make<TBmxBlobFile>("d.blb", 512);
      ASSERT_EQ(blob->NewFile(), 0);
      ASSERT_EQ(blob->Flush(), 0);
    }
    Patch("d.blb", c.Offset, LE32(c.Value));
    auto blob = Make<TBmxBlobFile>("d.blb");
    ASSERT_EQ(blob->Open(false, false), 0) << c.What;
    EXPECT_TRUE(blob->GetDamaged()) << c.What;
    EXPECT_EQ(blob->WriteString(0, "data"), -113) << c.What;
    blob->Close();
    Fs.DeleteFile(Dir + "d.blb");
  }
}

TEST_F(BlockFileTest, BrokenChainsAndFreeListsGiveTheDamageCodeNotAWalkOutside) {
  auto memo = Make<TBmxMemoFile>("t.mmo");
  ASSERT_EQ(memo->NewFile(), 0);
  const int32_t first = memo->WriteString(0, std::string(600, 'm'));  // 1 -> 2 -> 3
  ASSERT_EQ(memo->Flush(), 0);
  memo->Close();
  // Block 2 links to block 1: a loop that never reaches a text end.
  Patch("t.mmo", 256 * 2, LE32(1));
  ASSERT_EQ(memo->Open(false, false), 0);
  std::string text;
  EXPECT_EQ(memo->ReadString(first, text), -112);
  EXPECT_TRUE(memo->GetDamaged());
  // Once the walk has found the damage, even a new value that has nothing to do with the broken
  // chain is refused.
  EXPECT_EQ(memo->WriteString(0, "x"), -112);
  memo->Close();
  // A link beyond the blocks.
  Patch("t.mmo", 256 * 2, LE32(77));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_EQ(memo->CalcMemoLength(first), -112);
  memo->Close();

  auto blob = Make<TBmxBlobFile>("t.blb", 512);
  ASSERT_EQ(blob->NewFile(), 0);
  // 2000 bytes and the four of the length take four blocks of 508.
  const int32_t a = blob->WriteString(0, std::string(2000, 'b'));
  blob->WriteString(a, "");  // its blocks go to the free list
  ASSERT_EQ(blob->Flush(), 0);
  blob->Close();
  // A free block whose link is negative: taking it is refused.
  Patch("t.blb", 512 * std::size_t(a), LE32(0xFFFFFFF0u));
  ASSERT_EQ(blob->Open(false, false), 0);
  // Taking block a would make its link, -16, the new free head.
  EXPECT_EQ(blob->WriteString(0, std::string(10, 'x')), -113);
  EXPECT_TRUE(blob->GetDamaged());
  blob->Close();
  // A length no chain of the file could hold.
  Patch("t.blb", 512 * std::size_t(a), LE32(5) + LE32(0x7FFFFFF0u));
  ASSERT_EQ(blob->Open(false, false), 0);
  std::string data;
  // Four blocks hold at most 4 * 508 - 4 = 2028 bytes, far less than the length claimed, and the
  // result stays empty.
  EXPECT_EQ(blob->ReadString(a, data), -113);
  EXPECT_TRUE(data.empty());
}

TEST_F(BlockFileTest, BlockListShowsChainsFreeBlocksAndAShortFile) {
  auto memo = Make<TBmxMemoFile>("t.mmo");
  ASSERT_EQ(memo->NewFile(), 0);
  const int32_t a = memo->WriteString(0, std::string(300, 'a'));  // 1, 2
  const int32_t b = memo->WriteString(0, "b");                    // 3
  memo->WriteString(a, "");                                        // 1, 2 free
  std::vector<TBlobBlockListItem> list;
  int32_t count = 0;
  int32_t head = 0;
  ASSERT_EQ(memo->CreateBlockList(list, count, head), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(head, a);
  // Entry n - 1 describes block n, so list[0] is block 1.
  EXPECT_EQ(list[0].Last, 0);
  EXPECT_EQ(list[1].Last, 1);
  EXPECT_EQ(list[std::size_t(b) - 1].Last, 1);
  EXPECT_EQ(list[0].Link & bmxblob::BlockNumberMask, 2);
  // The free list ends with a link one past the last block, here 4, by the same rule as the head
  // of an empty free list.
  EXPECT_EQ(list[1].Link, memo->GetBlockCount() + 1);
  EXPECT_EQ(list[0].Value, -1);
}

TEST_F(BlockFileTest, RandomValuesReadBackAfterRandomReplacements) {
  auto blob = Make<TBmxBlobFile>("r.blb", 512);
  ASSERT_EQ(blob->NewFile(), 0);
  // A fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::pair<int32_t, std::string>> values(20);
  auto blocksOf = [](const std::string& v) { return v.empty() ? int64_t(0) : (int64_t(v.size()) + 3 + 507) / 508; };
  int64_t live = 0;
  int64_t mostLive = 0;
  for (int round = 0; round < 400; ++round) {
    // Bound by reference, so the new first block and the new text replace the entry in values.
    auto& [first, value] = values[random() % values.size()];
    // Lengths run from 0 to 2999, so a value may also become empty; its first block is then 0,
    // which the check below allows.
    std::string next(std::size_t(random() % 3000), '\0');
    for (char& c : next) c = char(random());
    // The new value is written while the old one still holds its blocks.
    mostLive = std::max(mostLive, live + blocksOf(next));
    first = blob->WriteString(first, next);
    ASSERT_GE(first, 0);
    // Has to come before value is overwritten, as it subtracts the blocks of the old text.
    live += blocksOf(next) - blocksOf(value);
    value = next;
  }
  for (const auto& [first, value] : values) {
    std::string back;
    ASSERT_EQ(blob->ReadString(first, back), 0);
    EXPECT_EQ(back, value);
  }
  // Freed blocks were reused: the file never held more than the values did.
  EXPECT_LE(blob->GetBlockCount(), mostLive);
}

}  // namespace
}  // namespace brenmox
