/*
 * Stores values of varying length as chains of equal-sized blocks, and recycles the blocks of
 * replaced or deleted values through a free list. A write cuts the value into Block, lets
 * InsertBlock choose and link each block, then gives the old chain to the free list and writes the
 * control block last. A read follows the links from the first block, checking every step against
 * the size of the file. FreeHead and BlockCount are working copies in memory until WriteHeader
 * stores them. Block and Block2 are scratch buffers shared by nearly all methods, so a call may
 * overwrite what an earlier one left there.
 */
#include "brenmox/tables/bmxblobfile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "brenmox/foundation/bmxcrypt.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"

namespace brenmox {

using namespace bmxblob;

namespace {

// Reads the low byte first whatever the machine's own byte order: 01 02 00 00 gives 513, and four
// FF bytes give -1. The bytes are joined as unsigned values so that the top one can be shifted
// without touching a sign bit.
int32_t LoadI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

void StoreI32(uint8_t* p, int32_t value) {
  const uint32_t v = uint32_t(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Where a memo block's text ends: the first 0 or 26, else the whole
// contents.
int32_t MemoTextLength(const uint8_t* block, int32_t contents) {
  // The index counts text bytes, and the 4 added to it skips the link. In a 256-byte block the
  // contents are 252 bytes, so a result of 252 means the text goes on in the next block.
  for (int32_t i = 0; i < contents; ++i) {
    const uint8_t b = block[4 + i];
    if (b == 0 || b == 26) return i;
  }
  return contents;
}

// The blocks a chain being written took from the free list: a free list
// that leads back into them would hand one block out twice.
class TChainBlocks {
public:
  // Numbers above the old count are new blocks at the end of the file, where the count rises with
  // each one, so they cannot repeat and are not recorded. With an old count of 10, block 11 passes
  // at once, while block 4 passes the first time and is refused the second.
  bool Take(int32_t number, int32_t countBefore) {
    if (number > countBefore) return true;
    return Taken.insert(number).second;
  }

private:
  std::unordered_set<int32_t> Taken;
};

}  // namespace

// --- TBmxBlockedBinaryFile -----------------------------------------------------------------

TBmxBlockedBinaryFile::TBmxBlockedBinaryFile(std::unique_ptr<TBmxClientStorage> storage)
    : Storage(std::move(storage)) {}

TBmxBlockedBinaryFile::~TBmxBlockedBinaryFile() { Close(); }

bool TBmxBlockedBinaryFile::GetIsOpen() const { return Storage && Storage->IsOpen(); }

int32_t TBmxBlockedBinaryFile::BlocksInFile() const {
  int32_t pages = 0;
  try {
    pages = Storage && Storage->IsOpen() ? Storage->GetPageCount() : 0;
  } catch (const platform::Exception&) {
    pages = 0;
  }
  // One page is the control block and holds no data. With 8 pages and a count of 10 the answer is
  // 7; a closed storage gives 0, so that chain walks stop at their first check.
  return std::max(0, std::min(BlockCount, pages - 1));
}

// The flag stays set until NewFile or Open clears it: Undo and Update read the control block again
// but do not reset it. While it is set, WriteString and WriteData refuse to write.
int16_t TBmxBlockedBinaryFile::Damage() {
  Damaged = true;
  return int16_t(-DamageCode());
}

int16_t TBmxBlockedBinaryFile::ReadLinkedBlock(int32_t number, uint8_t* buffer) {
  if (!ValidBlock(number) || number > BlocksInFile()) return Damage();
  return ReadBlock(number, buffer);
}

std::vector<uint8_t> TBmxBlockedBinaryFile::CreateBlock() const { return std::vector<uint8_t>(std::size_t(BlockSize), 0); }

int16_t TBmxBlockedBinaryFile::NewFile() {
  try {
    Storage->SetPageSize(BlockSize);
    Storage->NewStorage();
    HeaderSite = Storage->CreatePage();
    BlockSite = Storage->CreatePage();
    // A head one above the count is the mark for an empty free list, so the first allocation
    // appends block 1.
    FreeHead = 1;
    BlockCount = 0;
    Damaged = false;
    Block.assign(std::size_t(BlockSize), 0);
    Block2.assign(std::size_t(BlockSize), 0);
    HeaderSite->InitPage(0);
    std::vector<uint8_t> control(std::size_t(BlockSize), 0);
    StoreI32(control.data(), FreeHead);
    StoreI32(control.data() + 4, BlockCount);
    StoreI32(control.data() + 8, BlockSize);
    // The control block goes through HeaderSite directly and is not enciphered, unlike the data
    // blocks, which pass through WriteBlock.
    HeaderSite->CopyFrom(control.data(), 0, 0, BlockSize);
  } catch (const platform::Exception&) {
    Close();
    return -err::WriteError;
  }
  return 0;
}

int16_t TBmxBlockedBinaryFile::Open(bool readOnly, bool exclusive) {
  Close();
  Damaged = false;
  try {
    // The control block's three words fit any page size the storage takes;
    // the block size read decides the real one.
    Storage->SetPageSize(FixedSize ? BlockSize : MemoBlockSize);
    Storage->Open(readOnly, exclusive);
    HeaderSite = Storage->CreatePage();
    BlockSite = Storage->CreatePage();
    // A nonzero answer means that the read itself failed. Implausible values give 0 with the
    // damaged flag set, so the file stays open and the caller has to ask GetDamaged.
    if (ReadControlBlock() != 0) {
      Close();
      return -err::ReadError;
    }
  } catch (const platform::Exception&) {
    Close();
    return -err::ReadError;
  }
  return 0;
}

void TBmxBlockedBinaryFile::Close() {
  // The page sites were created by the storage, so they are given up before it is closed.
  BlockSite.reset();
  HeaderSite.reset();
  if (Storage && Storage->IsOpen()) Storage->Close();
}

int16_t TBmxBlockedBinaryFile::ReadControlBlock() {
  try {
    HeaderSite->LoadPage(0);
    FreeHead = HeaderSite->ReadInt32(0);
    BlockCount = HeaderSite->ReadInt32(4);
    if (!FixedSize) {
      int32_t size = HeaderSite->ReadInt32(8);
      // The replacement happens before the range check, so a stored 0 counts as 4096 and passes,
      // where 0 itself would fall below the minimum.
      if (size == 0) size = ZeroBlockSizeMeans;
      if (size < MinBlockSize || size > MaxBlockSize) {
        Damaged = true;
      } else if (size != Storage->GetPageSize()) {
        try {
          Storage->SetPageSize(size);
          BlockSize = size;
        } catch (const EBmxPageManager&) {
          // A size the page cache cannot work in: nothing of the file can be
          // read in its blocks.
          Damaged = true;
        }
      } else {
        BlockSize = size;
      }
      // The page size may just have changed, so page 0 is loaded again in the size now in force.
      HeaderSite->LoadPage(0);
    }
    const int32_t pages = Storage->GetPageCount();
    // The page count includes the control block, so it equals the empty-list mark of a full file:
    // with 5 data blocks there are 6 pages, a head of 6 is valid and 7 is damage. A head below 1
    // is not flagged here; InsertBlock treats it as an empty list.
    if (FreeHead > pages || BlockCount < 0 || BlockCount > BlockNumberMask) Damaged = true;
    if (BlockCount < 0) BlockCount = 0;
  } catch (const platform::Exception&) {
    return -err::ReadError;
  }
  // The block size may differ from the one before, and ReadBlock copies a whole block, so both
  // buffers are sized anew. Their old contents are lost.
  Block.assign(std::size_t(BlockSize), 0);
  Block2.assign(std::size_t(BlockSize), 0);
  return 0;
}

int16_t TBmxBlockedBinaryFile::WriteHeader() {
  try {
    if (Storage->GetPageCount() > 0) {
      HeaderSite->LoadPage(0);
    } else {
      HeaderSite->InitPage(0);
    }
    // Just these three words are changed; the rest of an existing control page stays as it was
    // loaded.
    HeaderSite->WriteInt32(0, FreeHead);
    HeaderSite->WriteInt32(4, BlockCount);
    HeaderSite->WriteInt32(8, BlockSize);
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return 0;
}

int16_t TBmxBlockedBinaryFile::ReadBlock(int32_t number, uint8_t* buffer) {
  if (!ValidBlock(number) || !BlockSite) return -err::ReadError;
  try {
    // A number can lie within the count and still beyond a file that is too short. That is
    // answered as a failed read here; ReadLinkedBlock catches the case earlier and calls it
    // damage.
    if (number >= Storage->GetPageCount()) return -err::ReadError;
    BlockSite->LoadPage(number);
    BlockSite->CopyTo(0, buffer, 0, BlockSize);
  } catch (const platform::Exception&) {
    return -err::ReadError;
  }
  if (Encryption) Encryption->DecryptBlock(buffer, BlockSize);
  return 0;
}

int16_t TBmxBlockedBinaryFile::WriteBlock(int32_t number, const uint8_t* buffer) {
  // The limit is the largest possible block number and not BlockCount, because InsertBlock writes
  // the block after the last one before it raises the count.
  if (number < 1 || number > BlockNumberMask || !BlockSite) return -err::WriteError;
  // The cipher works on a copy, so the caller's block stays readable
  // whether the write works or not.
  const uint8_t* source = buffer;
  std::vector<uint8_t> enciphered;
  if (Encryption) {
    enciphered.assign(buffer, buffer + BlockSize);
    Encryption->EncryptBlock(enciphered.data(), BlockSize);
    source = enciphered.data();
  }
  try {
    if (number < Storage->GetPageCount()) {
      BlockSite->LoadPage(number);
    } else {
      BlockSite->InitPage(number);
    }
    BlockSite->CopyFrom(source, 0, 0, BlockSize);
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return 0;
}

// The link has to be written before the next block is allocated, so it is predicted: the free
// block's own link, or the number after this one when appending. With a count of 10, a head of 4
// and block 4 linking to 11, block 4 is written with link 11 and the head becomes 11; the next
// call finds 11 above the count and appends block 11. No other allocation may come between the
// blocks of one chain.
int32_t TBmxBlockedBinaryFile::InsertBlock(uint8_t* buffer, bool, bool last) {
  if (int64_t(FreeHead) + 1 > BlockNumberMask) return -err::BlobFileTooLarge;
  int32_t number;
  int32_t next;
  if (FreeHead < 1 || FreeHead > BlockCount) {
    number = BlockCount + 1;
    if (number >= BlockNumberMask) return -err::BlobFileTooLarge;
    next = number + 1;
  } else {
    number = FreeHead;
    // The free block's link must be fetched before the block is overwritten. Block2 takes it
    // because the caller's data normally sits in Block.
    const int16_t read = ReadBlock(number, Block2.data());
    if (read < 0) return read;
    const int32_t link = LoadI32(Block2.data());
    // A free block links to the next free block or to the end mark, the
    // block count + 1; anything else is a broken free list.
    if (link < 1 || link > BlockCount + 1) {
      FreeHead = BlockCount + 1;
      return Damage();
    }
    next = link & BlockNumberMask;
  }
  StoreI32(buffer, last ? -1 : next);
  const int16_t written = WriteBlock(number, buffer);
  if (written < 0) return written;
  // Head and count move on after the write has succeeded, so a failed write leaves both where they
  // were.
  if (number > BlockCount) {
    BlockCount = number;
    FreeHead = number + 1;
  } else {
    FreeHead = next;
  }
  return number;
}

int16_t TBmxBlockedBinaryFile::Empty() {
  try {
    FreeHead = 1;
    BlockCount = 0;
    // Both sites let go of their pages before the file is cut, so neither holds a page that is
    // about to vanish. One page remains for the control block.
    if (HeaderSite) HeaderSite->UnloadPage();
    if (BlockSite) BlockSite->UnloadPage();
    Storage->SetPageCount(1);
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return WriteHeader();
}

int16_t TBmxBlockedBinaryFile::Flush() {
  if (!GetIsOpen()) return 0;
  try {
    Storage->Flush();
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return 0;
}

void TBmxBlockedBinaryFile::Undo() {
  if (!GetIsOpen()) return;
  try {
    Storage->Undo();
  } catch (const platform::Exception&) {
  }
  // Head and count are members that the storage's undo does not reach, so they are read again.
  // This happens even when the undo failed.
  ReadControlBlock();
}

void TBmxBlockedBinaryFile::Update() {
  if (!GetIsOpen()) return;
  try {
    Storage->Invalidate();
  } catch (const platform::Exception&) {
  }
  ReadControlBlock();
}

void TBmxBlockedBinaryFile::UpdateDir() {
  if (!GetIsOpen()) return;
  try {
    Storage->UpdateDir();
  } catch (const platform::Exception&) {
  }
}

int64_t TBmxBlockedBinaryFile::GetFileSize() const { return GetIsOpen() ? int64_t(Storage->GetSize()) : 0; }

// Takes over settings and the damage state. The storage, the free head and the block count remain
// this object's own, since they describe its own file.
void TBmxBlockedBinaryFile::Assign(const TBmxBlockedBinaryFile& other) {
  Encryption = other.Encryption;
  FixedSize = other.FixedSize;
  BlockSize = other.BlockSize;
  Damaged = other.Damaged;
}

// The whole value passes through memory in the clear, so the two files may differ in block size
// and encryption. The 0 given as the old chain means that nothing is freed here.
int32_t TBmxBlockedBinaryFile::CopyFrom(TBmxBlockedBinaryFile& other, int32_t first) {
  std::string value;
  const int16_t read = other.ReadString(first, value);
  if (read < 0) return read;
  return WriteString(0, value);
}

int16_t TBmxBlockedBinaryFile::ReadTextList(int32_t first, std::vector<std::string>& lines) {
  lines.clear();
  std::string value;
  const int16_t read = ReadString(first, value);
  if (read < 0) return read;
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF is one break, so its second half is skipped. "a\r\n\r\nb" gives the lines "a", ""
      // and "b".
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // A break at the very end adds no empty line: "a\r\n" gives the single line "a".
  if (!line.empty()) lines.push_back(line);
  return 0;
}

int16_t TBmxBlockedBinaryFile::CreateBlockList(std::vector<TBlobBlockListItem>& list, int32_t& count,
                                               int32_t& freeHead) {
  list.clear();
  count = 0;
  freeHead = FreeHead;
  int32_t n;
  try {
    n = Storage->GetPageCount() - 1;
  } catch (const platform::Exception&) {
    return -err::ReadError;
  }
  // Blocks beyond the count belong to nothing; walking them would read
  // whatever was left there.
  if (n > BlockCount) n = BlockCount;
  if (n < 0) n = 0;
  list.assign(std::size_t(n), TBlobBlockListItem{});
  // Entry 0 of the list describes block 1. A failed read empties the list, so the caller never
  // gets a partly filled one.
  for (int32_t i = 1; i <= n; ++i) {
    const int16_t read = ReadBlock(i, Block.data());
    if (read < 0) {
      list.clear();
      return read;
    }
    TBlobBlockListItem& item = list[std::size_t(i) - 1];
    item.Link = LoadI32(Block.data());
    MarkBlockListItem(item, Block.data());
  }
  count = n;
  // With a count of 10 and 8 pages, 7 blocks are listed and the answer is 1.
  return BlockCount > n ? int16_t(1) : int16_t(0);
}

// The links inside the chain already join its blocks, so rewriting the last one is enough. With a
// head of 9 and a chain 3, 5, 6, block 6 gets link 9 and the head becomes 3, which gives the free
// order 3, 5, 6, 9. The head changes after the block is written, so a failed write leaves the list
// as it was.
int16_t TBmxBlockedBinaryFile::LinkIntoFreeList(int32_t first, int32_t last) {
  const int16_t read = ReadLinkedBlock(last, Block2.data());
  if (read < 0) return read;
  // A head out of range is replaced by the end mark: with a count of 10, a head of 0 is stored as
  // 11.
  const int32_t head = FreeHead >= 1 && FreeHead <= BlockCount + 1 ? FreeHead : BlockCount + 1;
  StoreI32(Block2.data(), head);
  const int16_t written = WriteBlock(last, Block2.data());
  if (written < 0) return written;
  FreeHead = first;
  return WriteHeader();
}

int16_t TBmxBlockedBinaryFile::FreeChain(int32_t first) {
  if (first <= 0) return 0;
  int32_t last = 0;
  // The chain is walked to its end before anything is changed, so a broken chain never gets onto
  // the free list.
  const int16_t found = FindChainEnd(first, last);
  if (found < 0) return found;
  return LinkIntoFreeList(first, last);
}

// --- TBmxMemoFile ----------------------------------------------------------------------------

TBmxMemoFile::TBmxMemoFile(std::unique_ptr<TBmxClientStorage> storage) : TBmxBlockedBinaryFile(std::move(storage)) {
  FixedSize = true;
  BlockSize = MemoBlockSize;
}

template <class Step>
int16_t TBmxMemoFile::ProcessMemoChain(int32_t first, Step&& step) {
  const int32_t contents = BlockSize - 4;
  int32_t number = first;
  // A chain cannot hold more blocks than the file: more steps are a loop.
  for (int64_t steps = 1;; ++steps) {
    if (!ValidBlock(number) || steps > BlocksInFile()) return Damage();
    const int16_t read = ReadBlock(number, Block.data());
    if (read < 0) return read;
    const int32_t length = MemoTextLength(Block.data(), contents);
    // A step that answers false ends the walk early, and this counts as success.
    if (!step(number, length)) return 0;
    // The text decides where a chain ends, not the link: a block with fewer than 252 text bytes is
    // the last one.
    if (length < contents) return 0;
    // The link is taken from Block after the step has run, so a step may read Block but must leave
    // it unchanged.
    number = LoadI32(Block.data()) & BlockNumberMask;
  }
}

int16_t TBmxMemoFile::FindChainEnd(int32_t first, int32_t& last) {
  last = 0;
  return ProcessMemoChain(first, [&](int32_t number, int32_t) {
    last = number;
    return true;
  });
}

int32_t TBmxMemoFile::WriteString(int32_t old, std::string_view text) {
  if (Damaged) return -err::MemoDamaged;
  const int32_t savedHead = FreeHead;
  const int32_t savedCount = BlockCount;
  // A chain that cannot be finished leaves the file as it was: each block
  // taken from the free list kept its free-list link, and blocks taken at
  // the end lie beyond the count again.
  auto fail = [&](int32_t error) {
    FreeHead = savedHead;
    BlockCount = savedCount;
    return error;
  };
  int32_t first = 0;
  TChainBlocks chain;
  if (!text.empty()) {
    const int32_t end = BlockSize;
    std::fill(Block.begin(), Block.end(), uint8_t(0));
    int32_t pos = 4;
    for (std::size_t i = 0; i < text.size(); ++i) {
      uint8_t b = uint8_t(text[i]);
      // Each kind of line break is stored as a single 13: "a\r\nb", "a\rb" and "a\nb" all become
      // the three bytes 61 0D 62. The code page conversion is a later branch and so leaves line
      // breaks alone.
      if (b == 10) {
        b = 13;
      } else if (b == 13) {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else if (TableLevel == 1) {
        b = uint8_t(CharToOem(char(b)));
      }
      Block[std::size_t(pos++)] = b;
      // A full block is written at once, even when no text is left, so there is room for the end
      // mark afterwards. A text of 252 bytes therefore takes two blocks, the second holding
      // nothing but the mark.
      if (pos == end) {
        const int32_t n = InsertBlock(Block.data(), first == 0, false);
        if (n < 0) return fail(n);
        if (!chain.Take(n, savedCount)) return fail(Damage());
        if (first == 0) first = n;
        std::fill(Block.begin(), Block.end(), uint8_t(0));
        pos = 4;
      }
    }
    Block[std::size_t(pos)] = 0;
    const int32_t n = InsertBlock(Block.data(), first == 0, true);
    if (n < 0) return fail(n);
    if (!chain.Take(n, savedCount)) return fail(Damage());
    if (first == 0) first = n;
  }
  // A damaged old chain is left alone: the new text is written.
  if (old > 0) FreeChain(old);
  // FreeChain has already written the control block if it succeeded. This call covers a first
  // value with no old chain, and an old chain that could not be freed.
  const int16_t header = WriteHeader();
  if (header < 0) return header;
  return first;
}

int16_t TBmxMemoFile::ReadMemo(int32_t first, std::string& text, bool singleLine, int32_t maxLength) {
  text.clear();
  if (first == 0) return 0;
  const std::size_t limit = maxLength < 0 ? std::size_t(std::numeric_limits<int32_t>::max()) : std::size_t(maxLength);
  const int16_t result = ProcessMemoChain(first, [&](int32_t, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
      if (text.size() >= limit) return false;
      const uint8_t b = Block[std::size_t(4 + i)];
      if (b == 10) {
        text += ' ';
      } else if (b == 13) {
        if (singleLine) {
          // Two characters must fit for a full line break. With a limit of 5 and 4 characters
          // read, the text stops at 4.
          text += ' ';
        } else if (text.size() + 2 <= limit) {
          text += "\r\n";
        } else {
          return false;
        }
      } else {
        text += char(b);
      }
    }
    return true;
  });
  // After an error the text may hold what was read up to that point, not yet converted, so callers
  // must go by the result.
  if (result < 0) return result;
  if (TableLevel == 1) ConvertToAnsi(text);
  return 0;
}

int16_t TBmxMemoFile::ReadString(int32_t first, std::string& text) { return ReadMemo(first, text, false, -1); }

int32_t TBmxMemoFile::CalcMemoLength(int32_t first) {
  if (first == 0) return 0;
  int64_t length = 0;
  const int16_t result = ProcessMemoChain(first, [&](int32_t, int32_t bytes) {
    length += bytes;
    // ReadString returns each stored 13 as two characters, so it is counted twice: the bytes of
    // "a", 13, "b" give a length of 4.
    for (int32_t i = 0; i < bytes; ++i)
      if (Block[std::size_t(4 + i)] == 13) ++length;
    return true;
  });
  if (result < 0) return result;
  return int32_t(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
}

int16_t TBmxMemoFile::DeleteChain(int32_t first) { return FreeChain(first); }

void TBmxMemoFile::MarkBlockListItem(TBlobBlockListItem& item, const uint8_t* block) {
  item.Value = -1;
  item.Last = MemoTextLength(block, BlockSize - 4) < BlockSize - 4 ? 1 : 0;
}

// --- TBmxBlobFile ------------------------------------------------------------------------------

TBmxBlobFile::TBmxBlobFile(std::unique_ptr<TBmxClientStorage> storage) : TBmxBlockedBinaryFile(std::move(storage)) {
  BlockSize = DefaultBlobBlockSize;
}

// With 512-byte blocks the first holds 504 bytes and each further one 508, so 3 blocks hold 1520.
int64_t TBmxBlobFile::CapacityOfBlocks(int64_t blocks) const {
  if (blocks <= 0) return 0;
  return int64_t(FirstBlockBytes()) + (blocks - 1) * int64_t(NextBlockBytes());
}

int16_t TBmxBlobFile::FindChainEnd(int32_t first, int32_t& last) {
  last = 0;
  if (const int16_t read = ReadLinkedBlock(first, Block.data()); read < 0) return read;
  const int32_t length = LoadI32(Block.data() + 4);
  if (length < 0 || length > CapacityOfBlocks(BlocksInFile())) return Damage();
  int32_t number = first;
  // The stored length fixes how many blocks belong to the chain, and the last block's link is not
  // looked at. For 1100 bytes in 512-byte blocks the rest goes 596, 88, -420, so the third block
  // is the last.
  int64_t left = int64_t(length) - FirstBlockBytes();
  for (int64_t steps = 1; left > 0; ++steps) {
    const int32_t next = LoadI32(Block.data());
    if (!ValidBlock(next) || steps >= BlocksInFile()) return Damage();
    number = next;
    if (const int16_t read = ReadLinkedBlock(number, Block.data()); read < 0) return read;
    left -= NextBlockBytes();
  }
  last = number;
  return 0;
}

int32_t TBmxBlobFile::WriteData(int32_t old, const void* data, int32_t length) {
  if (Damaged) return -err::BlobDamaged;
  if (length < 0) return -err::WriteError;
  const int32_t savedHead = FreeHead;
  const int32_t savedCount = BlockCount;
  auto fail = [&](int32_t error) {
    FreeHead = savedHead;
    BlockCount = savedCount;
    return error;
  };
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int32_t first = 0;
  if (length > 0) {
    // Clearing first leaves zeros behind a short piece instead of bytes from the value handled
    // before.
    std::fill(Block.begin(), Block.end(), uint8_t(0));
    StoreI32(Block.data() + 4, length);
    int32_t chunk = std::min(length, FirstBlockBytes());
    std::memcpy(Block.data() + 8, bytes, std::size_t(chunk));
    int32_t done = chunk;
    TChainBlocks chain;
    // The last flag depends on whether all bytes are placed. A value of exactly 504 bytes in
    // 512-byte blocks needs one block, since the length marks its end and no closing block is
    // required.
    int32_t n = InsertBlock(Block.data(), true, done == length);
    if (n < 0) return fail(n);
    if (!chain.Take(n, savedCount)) return fail(Damage());
    first = n;
    while (done < length) {
      std::fill(Block.begin(), Block.end(), uint8_t(0));
      chunk = std::min(length - done, NextBlockBytes());
      std::memcpy(Block.data() + 4, bytes + done, std::size_t(chunk));
      done += chunk;
      n = InsertBlock(Block.data(), false, done == length);
      if (n < 0) return fail(n);
      if (!chain.Take(n, savedCount)) return fail(Damage());
    }
  }
  // The old chain is freed after the new one is complete, so an earlier failure leaves the old
  // value readable. Its blocks cannot serve the new value, and for a moment the file holds both.
  if (old >= 1) FreeChain(old);
  const int16_t header = WriteHeader();
  if (header < 0) return header;
  return first;
}

int16_t TBmxBlobFile::ReadString(int32_t first, std::string& value) {
  value.clear();
  if (first == 0) return 0;
  if (const int16_t read = ReadLinkedBlock(first, Block.data()); read < 0) return read;
  const int32_t length = LoadI32(Block.data() + 4);
  // The length is compared with what the file could hold before the string is resized, so a
  // nonsensical length cannot ask for a huge buffer.
  if (length < 0 || length > CapacityOfBlocks(BlocksInFile())) return Damage();
  value.resize(std::size_t(length));
  int32_t done = std::min(length, FirstBlockBytes());
  std::memcpy(value.data(), Block.data() + 8, std::size_t(done));
  for (int64_t steps = 1; done < length; ++steps) {
    const int32_t next = LoadI32(Block.data());
    // The step count equals the blocks read so far. Once it reaches the number of blocks in the
    // file, another link can only lead back into the chain.
    if (!ValidBlock(next) || steps >= BlocksInFile()) {
      value.clear();
      return Damage();
    }
    if (const int16_t read = ReadLinkedBlock(next, Block.data()); read < 0) {
      value.clear();
      return read;
    }
    const int32_t chunk = std::min(length - done, NextBlockBytes());
    std::memcpy(value.data() + done, Block.data() + 4, std::size_t(chunk));
    done += chunk;
  }
  return 0;
}

// Reads the first block alone and does not follow the chain. That block stays in Block, and
// ReadBlobType relies on it.
int32_t TBmxBlobFile::CalcBlobLength(int32_t first) {
  if (first == 0) return 0;
  if (const int16_t read = ReadLinkedBlock(first, Block.data()); read < 0) return read;
  const int32_t length = LoadI32(Block.data() + 4);
  if (length < 0 || length > CapacityOfBlocks(BlocksInFile())) return Damage();
  return length;
}

int32_t TBmxBlobFile::ReadBlobType(int32_t first) {
  const int32_t length = CalcBlobLength(first);
  if (length < 0) return length;
  if (length < 2) return 0;
  // The value starts at offset 8, behind the link and the length, and its low byte comes first: 42
  // 4D gives 19778.
  return int32_t(uint32_t(Block[8]) | (uint32_t(Block[9]) << 8));
}

int16_t TBmxBlobFile::DeleteChain(int32_t first) { return FreeChain(first); }

void TBmxBlobFile::MarkBlockListItem(TBlobBlockListItem& item, const uint8_t* block) {
  // In a block that is not the first of its chain this word is value data, so it means a length
  // just where a chain begins. Last stays 0 because a blob block carries no end mark of its own.
  item.Value = LoadI32(block + 4);
  item.Last = 0;
}

}  // namespace brenmox
