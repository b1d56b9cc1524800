#pragma once
// The memo and blob block files of a table: files of fixed-size blocks
// beside the data file. Block 0 is a control block (free head, block count,
// block size); every other block belongs to one value's chain or to the free
// list. A record keeps only the first block number of each value (0: none).
// The byte layout and the crash-ordering rule are in
// docs/formats/brenmox-memo-blob-files.md.
//
// - TBmxBlockedBinaryFile: what both have in common: the control block,
//   block input and output through a client storage of the page manager
//   (one block is one client page), allocation, the free list, the block
//   list the table check walks.
// - TBmxMemoFile: texts in 256-byte blocks, ended by a 0 byte; a line break
//   is stored as one carriage return.
// - TBmxBlobFile: byte strings of any length, the length in the first block.
//
// Nothing read from a file is trusted: every block number, link, length and
// count is checked against the file before it is used, so a damaged file
// gives its damage code (-112 memo, -113 blob) and sets the damaged flag,
// never a read outside the file or an endless walk.
//
// Results: 0 or a block number on success, a negated engine error number on
// failure (-2 read, -3 write, -112, -113, -156).
//
// A block file object belongs to one engine table and is used under that
// table's locks on its session's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxerrornumbers.h"

namespace brenmox {

class TBmxClientStorage;
class TBmxStoragePageSite;
class TBmxEncryption;

namespace bmxblob {
// Block numbers use the low 28 bits.
inline constexpr int32_t BlockNumberMask = 0x0FFFFFFF;
inline constexpr int32_t MemoBlockSize = 256;
inline constexpr int32_t DefaultBlobBlockSize = 512;
// What a stored block size of 0 stands for, and the largest one accepted.
inline constexpr int32_t ZeroBlockSizeMeans = 4096;
inline constexpr int32_t MaxBlockSize = 65768;
// Smaller blocks could not hold a control block or a blob's length.
inline constexpr int32_t MinBlockSize = 16;
}  // namespace bmxblob

// One data block as the table check sees it.
struct TBlobBlockListItem {
  int32_t Value = 0;     // blob: the block's second word (a first block's length); memo: -1
  int32_t Link = 0;      // the block's link
  int32_t Owner = 0;     // 0 not seen, -1 on the free list, else the record using it
  int32_t ColumnNo = 0;  // the column of the chain using it
  uint8_t Last = 0;      // memo: 1 when the block holds the text's end
};

class TBmxBlockedBinaryFile {
public:
  // The file lives on `storage` (owned), whose file name the owner sets.
  explicit TBmxBlockedBinaryFile(std::unique_ptr<TBmxClientStorage> storage);
  virtual ~TBmxBlockedBinaryFile();
  TBmxBlockedBinaryFile(const TBmxBlockedBinaryFile&) = delete;
  TBmxBlockedBinaryFile& operator=(const TBmxBlockedBinaryFile&) = delete;

  // Creates the file with its control block: 0 or -3.
  int16_t NewFile();
  // 0 or -2. A control block that cannot be right (block size, free head,
  // block count beyond the file) opens with the damaged flag set.
  int16_t Open(bool readOnly, bool exclusive);
  void Close();
  bool GetIsOpen() const;

  // 0 or -2.
  int16_t ReadControlBlock();
  // Writes free head, block count and block size: 0 or -3.
  int16_t WriteHeader();
  // Block `number` (1 to the block count) deciphered into `buffer` (block
  // size bytes): 0, or -2 for a number outside the file or a failed read.
  int16_t ReadBlock(int32_t number, uint8_t* buffer);
  // Enciphers a copy of `buffer` and writes it as block `number`: 0 or -3.
  int16_t WriteBlock(int32_t number, const uint8_t* buffer);
  // Writes `buffer` as the next block of a chain whose blocks are taken one
  // after another: its link is set to the block the next allocation will
  // take, or -1 when `last`. The block number written, or a negated error.
  // The control block is written by the caller once the chain is done.
  int32_t InsertBlock(uint8_t* buffer, bool first, bool last);
  std::vector<uint8_t> CreateBlock() const;

  // Makes the file empty (control block only): 0 or -3.
  int16_t Empty();
  // The storage's operations; 0 or -3 for Flush.
  int16_t Flush();
  void Undo();
  void Update();
  void UpdateDir();
  int64_t GetFileSize() const;

  void SetBlockSize(int32_t size) { BlockSize = size; }
  int32_t GetBlockSize() const { return BlockSize; }
  void SetEncryption(TBmxEncryption* encryption) { Encryption = encryption; }
  void SetTableLevel(int16_t level) { TableLevel = level; }
  int16_t GetTableLevel() const { return TableLevel; }
  void Assign(const TBmxBlockedBinaryFile& other);
  int32_t GetFreeHead() const { return FreeHead; }
  int32_t GetBlockCount() const { return BlockCount; }
  bool GetDamaged() const { return Damaged; }
  TBmxClientStorage* GetStorage() const { return Storage.get(); }

  // The value starting at `first` of `other` written here as a new chain:
  // its first block, 0 for none, or a negated error.
  int32_t CopyFrom(TBmxBlockedBinaryFile& other, int32_t first);
  // The value split into lines (at CR LF, CR or LF).
  int16_t ReadTextList(int32_t first, std::vector<std::string>& lines);

  // The check's view of the data blocks 1 to n (n from the file's size, at
  // most the block count): 0, 1 when the file holds fewer blocks than its
  // count says, or a negated error (the list is then empty).
  int16_t CreateBlockList(std::vector<TBlobBlockListItem>& list, int32_t& count, int32_t& freeHead);

  // Fills the item's value and last byte from the block read.
  virtual void MarkBlockListItem(TBlobBlockListItem& item, const uint8_t* block) = 0;
  virtual int16_t ReadString(int32_t first, std::string& value) = 0;
  // Writes the value as a new chain, then gives up the chain at `old`
  // (when above 0): the new chain's first block, 0 for an empty value, or
  // a negated error (the old chain is then kept).
  virtual int32_t WriteString(int32_t old, std::string_view value) = 0;
  // Gives the chain starting at `first` up: 0 or a negated error.
  virtual int16_t DeleteChain(int32_t first) = 0;
  virtual int16_t Check() = 0;

protected:
  // The file's damage code (112 or 113).
  virtual int16_t DamageCode() const = 0;
  // The last block of the chain at `first` and the blocks it holds, walked
  // and checked link by link: 0, or the negated damage code.
  virtual int16_t FindChainEnd(int32_t first, int32_t& last) = 0;
  // Sets the damaged flag and answers the negated damage code.
  int16_t Damage();
  // Block `number` of a chain or of the free list: the negated damage code
  // (the flag set) when the number is no block the file holds, -2 when the
  // read fails. A failed read marks nothing: the file may be whole, and
  // the next read may work.
  int16_t ReadLinkedBlock(int32_t number, uint8_t* buffer);
  bool ValidBlock(int32_t number) const { return number >= 1 && number <= BlockCount; }
  // The data blocks the file really holds: its count, or fewer when the
  // file is shorter than the count says. Walks and lengths are bounded by
  // it, never by a count read from the file alone.
  int32_t BlocksInFile() const;
  // Puts the checked chain first .. last on the free list (one block
  // write) and writes the control block.
  int16_t LinkIntoFreeList(int32_t first, int32_t last);
  int16_t FreeChain(int32_t first);

  std::unique_ptr<TBmxClientStorage> Storage;
  std::unique_ptr<TBmxStoragePageSite> HeaderSite;
  std::unique_ptr<TBmxStoragePageSite> BlockSite;
  TBmxEncryption* Encryption = nullptr;
  bool FixedSize = false;
  int32_t BlockSize = bmxblob::DefaultBlobBlockSize;
  int16_t TableLevel = 5;
  int32_t FreeHead = 1;
  int32_t BlockCount = 0;
  bool Damaged = false;
  std::vector<uint8_t> Block;
  std::vector<uint8_t> Block2;

};

class TBmxMemoFile : public TBmxBlockedBinaryFile {
public:
  explicit TBmxMemoFile(std::unique_ptr<TBmxClientStorage> storage);

  // Line breaks become one carriage return; at level 1 the other
  // characters are stored in the OEM code page.
  int32_t WriteString(int32_t old, std::string_view text) override;
  // The whole text with its line breaks (CR LF).
  int16_t ReadString(int32_t first, std::string& text) override;
  // At most `maxLength` characters (negative: no limit); with `singleLine`
  // a line break reads as one blank. A line break cut by the limit is
  // dropped whole.
  int16_t ReadMemo(int32_t first, std::string& text, bool singleLine, int32_t maxLength);
  // The length ReadString gives; 0 for block 0.
  int32_t CalcMemoLength(int32_t first);
  int16_t DeleteChain(int32_t first) override;
  void MarkBlockListItem(TBlobBlockListItem& item, const uint8_t* block) override;
  // The chain of every text reaches its end inside the file: 0 or the
  // damage code negated. The table check does the full check.
  int16_t Check() override { return Damaged ? int16_t(-err::MemoDamaged) : int16_t(0); }

protected:
  int16_t DamageCode() const override { return err::MemoDamaged; }
  int16_t FindChainEnd(int32_t first, int32_t& last) override;

private:
  // Calls `step` (block number, text bytes in it) for every block of the
  // chain; the bytes are in Block while `step` runs.
  template <class Step>
  int16_t ProcessMemoChain(int32_t first, Step&& step);
};

class TBmxBlobFile : public TBmxBlockedBinaryFile {
public:
  explicit TBmxBlobFile(std::unique_ptr<TBmxClientStorage> storage);

  int32_t WriteData(int32_t old, const void* data, int32_t length);
  int32_t WriteString(int32_t old, std::string_view value) override {
    return WriteData(old, value.data(), int32_t(value.size()));
  }
  int16_t ReadString(int32_t first, std::string& value) override;
  // The stored length, or -113 for one that cannot be right.
  int32_t CalcBlobLength(int32_t first);
  // The first two bytes of the value; 0 for a value shorter than 2.
  int32_t ReadBlobType(int32_t first);
  int16_t DeleteChain(int32_t first) override;
  void MarkBlockListItem(TBlobBlockListItem& item, const uint8_t* block) override;
  int16_t Check() override { return 0; }

  // Bytes the first block and each further block hold.
  int32_t FirstBlockBytes() const { return BlockSize - 8; }
  int32_t NextBlockBytes() const { return BlockSize - 4; }
  // The most bytes a chain can hold in a file of BlockCount blocks.
  int64_t CapacityOfBlocks(int64_t blocks) const;

protected:
  int16_t DamageCode() const override { return err::BlobDamaged; }
  int16_t FindChainEnd(int32_t first, int32_t& last) override;
};

}  // namespace brenmox
