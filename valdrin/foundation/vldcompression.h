#pragma once
// The engine's streams and the block-compressed form of BLOB values.
//
// TVldStream is the base of every stream of the engine: besides reading,
// writing and seeking it copies whole contents block by block with progress
// and carries a lock for callers that share a stream between threads.
// TVldMemoryStream keeps its bytes in a block of the engine memory manager,
// TVldFileStream works on a file, and TVldTemporaryStream starts in memory
// and moves into a temporary file once it grows past TempLimit.
//
// TVldCompressedBLOBStream reads and writes one BLOB value kept in a base
// stream. Compressed, the value is a chain of blocks, each a 20-byte header
// (compressed size, uncompressed size, CRC-32 of the uncompressed bytes,
// distance to the next header) and the block compressed by itself with
// zlib, bzip2 or the PPM coder. Every block but the last holds BlockSize
// uncompressed bytes, so the block of any position is found by division.
// The layout is described in docs/formats/valdrin-blob-blocks.md.
//
// Errors are EVldException with the native codes of the engine; the byte
// transfers of stored forms go through SaveDataToStream, LoadDataFromStream
// and SetStreamPosition, which raise the code their caller names.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "valdrin/foundation/vldheapbuffer.h"

namespace valdrin {

// --- compression enumerations ---------------------------------------------

// Stored with compressed data and with BLOB field definitions.
enum TVldCompressionAlgorithm : uint8_t { acaNone, acaZLIB, acaBZIP, acaPPM };
inline constexpr const char* VldCompressionAlgorithmNames[] = {"NONE", "ZLIB", "BZIP", "PPM"};
// Declared for applications; the engine itself works with levels 0 to 9.
enum TVldCompressionLevel : uint8_t { aclNone, aclFastest, aclNormal, aclMaximum };

// --- settings (bytes; an application may change them before creating streams)

extern int32_t DefaultMemoryBlockSize;     // 102400
extern int32_t DefaultFileBlockSize;       // 102400
extern int32_t DefaultTemporaryBlockSize;  // 102400
extern int32_t DefaultTemporaryLimit;      // 1048576
// Block sizes of a new compressed value whose descriptor leaves it open.
extern int32_t DefaultBLOBBlockSize;  // level 0: 102400
extern int32_t BlockSizeForFastest;   // levels 1-3: 524288
extern int32_t BlockSizeForNormal;    // levels 4-6: 1048576
extern int32_t BlockSizeForMax;       // levels 7-9: 1572864

// PPM model order and model memory (MB) by level 1 to 9; level 0 has none.
inline constexpr int32_t PPM_MO[10] = {0, 2, 3, 4, 5, 7, 8, 10, 13, 16};
inline constexpr int32_t PPM_SA[10] = {0, 2, 3, 7, 16, 22, 25, 40, 100, 100};

// --- streams ----------------------------------------------------------------

inline constexpr uint16_t soFromBeginning = 0;
inline constexpr uint16_t soFromCurrent = 1;
inline constexpr uint16_t soFromEnd = 2;

class TVldStream;
// Progress from 0 to 100; it cannot stop the work.
using TVldNoCancelProgressEvent = std::function<void(TVldStream* Sender, double PercentDone)>;

class TVldStream {
public:
  TVldStream();
  virtual ~TVldStream();
  TVldStream(const TVldStream&) = delete;
  TVldStream& operator=(const TVldStream&) = delete;

  // Bytes moved; fewer than Count (0 included) when the stream cannot.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Origin soFromBeginning, soFromCurrent or soFromEnd; any other origin
  // keeps the position. Answers the new position.
  virtual int64_t Seek(int64_t Offset, uint16_t Origin) = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  virtual int64_t GetSize();
  int64_t GetPosition() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Position) { Seek(Position, soFromBeginning); }

  // The stream's own lock, for callers that share it between threads.
  virtual void Lock();
  virtual void Unlock();

  void DoOnProgress(double PercentDone);
  // Copies the whole content to Dest at Dest's position, BlockSize bytes at
  // a time; both positions are as before afterwards. 10418 for BlockSize 0,
  // 10146 / 10147 for a short read / write.
  void SaveToStream(TVldStream& Dest);
  void LoadFromStream(TVldStream& Source);
  // Replaces the content by Count bytes of Source from FromPosition. 10419
  // for BlockSize 0, 10148 / 10149 for a short read / write.
  void LoadFromStreamWithPosition(TVldStream& Source, int64_t Count, int64_t FromPosition);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);

  int32_t BlockSize;
  TVldNoCancelProgressEvent OnProgress;

private:
  std::recursive_mutex FLock;
};

class TVldMemoryStream : public TVldStream {
public:
  // With Buffer (a block of MemoryManager()) the stream takes it over whole;
  // without, InitialCapacity bytes are reserved when above 0.
  explicit TVldMemoryStream(void* Buffer = nullptr, int64_t InitialCapacity = 0);
  ~TVldMemoryStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  // Growing past the capacity reserves twice the new size; 0 frees the
  // buffer. A position beyond the new size moves to it. The bytes grown by
  // read as zeros, as does the gap a write past the end leaves.
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override { return FSize; }

  void* GetMemory() const { return FMemory; }
  int64_t GetCapacity() const { return FCapacity; }

private:
  // SetSize that zeros the grown bytes below ZeroUpTo only (a write fills
  // the rest at once).
  void Resize(int64_t NewSize, int64_t ZeroUpTo);

  void* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
  int64_t FPosition = 0;
};

class TVldFileStream : public TVldStream {
public:
  // Mode fmCreate creates (or empties) the file for reading and writing and
  // shares it with no one; IsTemporary then removes its name at once, so it
  // vanishes when closed. Other modes open an existing file: access in the
  // low two bits (0 read, 1 write, 2 both), sharing in bits 4 to 6 (0x10
  // exclusive, 0x20 others may not write, 0x30 others may not read, 0x40 or
  // 0 no restriction). 10104 / 10105 when that fails.
  static constexpr uint16_t fmCreate = 0xFFFF;
  TVldFileStream(const std::string& FileName, bool IsTemporary, uint16_t Mode);
  // Takes over a file already open for reading and writing (a temporary
  // file made by the platform).
  TVldFileStream(platform::File&& File, bool IsTemporary);
  ~TVldFileStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;

  int GetHandle() const { return FFile.IsOpen() ? FFile.Handle() : -1; }
  const std::string& GetFileName() const { return FFileName; }
  uint16_t GetMode() const { return FMode; }
  bool GetIsTemporary() const { return FIsTemporary; }

private:
  platform::File FFile;
  std::string FFileName;
  uint16_t FMode = fmCreate;
  bool FIsTemporary = false;
};

class TVldTemporaryStream : public TVldStream {
public:
  explicit TVldTemporaryStream(bool MemoryOnly = false);
  ~TVldTemporaryStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Moves the data into a temporary file first when they would grow past
  // TempLimit (unless MemoryOnly); the position stays.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;

  bool GetInMemory() const { return FInMemory; }
  bool GetMemoryOnly() const { return FMemoryOnly; }
  const std::string& GetTempFileName() const { return FTempFileName; }

  int64_t TempLimit;

private:
  TVldStream& Current();

  std::unique_ptr<TVldMemoryStream> FMemoryStream;
  std::unique_ptr<TVldFileStream> FFileStream;
  bool FInMemory = true;
  bool FMemoryOnly = false;
  std::string FTempFileName;
};

// Writes / reads exactly Count bytes, else raises ErrorCode with the
// positions and counts.
void SaveDataToStream(const void* Buffer, int64_t Count, TVldStream& Stream, int32_t ErrorCode);
void LoadDataFromStream(void* Buffer, int64_t Count, TVldStream& Stream, int32_t ErrorCode);
// Raises ErrorCode when the stream does not end up at NewPosition.
void SetStreamPosition(TVldStream& Stream, int32_t ErrorCode, int64_t NewPosition);
// A new empty file with the prefix "VLD" in the user's temporary directory;
// its full path. Raises 10104 when none can be made.
std::string GetTempFileName();

// --- compressed BLOB values ---------------------------------------------------

// How a stored BLOB value is laid out (32 bytes in the record).
struct TVldBLOBDescriptor {
  int32_t BlockSize = 0;  // uncompressed bytes per block; 0 in a new value: by level
  int64_t BlockCount = 0;
  int64_t UncompressedSize = 0;
  int64_t StartPosition = 0;  // first block header (or first byte) in the base stream
  uint8_t CompressionAlgorithm = acaNone;
  uint8_t CompressionLevel = 0;  // 0 to 9
};
inline constexpr int kVldBLOBDescriptorSize = 32;
void WriteBLOBDescriptor(const TVldBLOBDescriptor& Descriptor, uint8_t* Dest);
TVldBLOBDescriptor ReadBLOBDescriptor(const uint8_t* Source);

struct TVldCompressedStreamBlockHeader {
  int32_t CompressedSize = 0;
  int32_t UncompressedSize = 0;
  uint32_t CRC32 = 0;
  int64_t NextBlockOffset = 0;  // from this header to the next; written as CompressedSize + 20
};
inline constexpr int kVldBlockHeaderSize = 20;
void WriteBlockHeader(const TVldCompressedStreamBlockHeader& Header, uint8_t* Dest);
TVldCompressedStreamBlockHeader ReadBlockHeader(const uint8_t* Source);

// The loaded headers of a value and where each lies in the base stream.
class TVldCompressedStreamBlockHeadersArray {
public:
  int64_t GetCount() const { return static_cast<int64_t>(Headers.size()); }
  void SetSize(int64_t Count);
  void AppendItem(const TVldCompressedStreamBlockHeader& Header, int64_t Position);
  // The block whose header lies at the greatest position not above Offset;
  // 0 when there is none.
  int64_t FindPosition(int64_t Offset) const;

  std::vector<TVldCompressedStreamBlockHeader> Headers;
  std::vector<int64_t> Positions;
};

// The block size a new value gets from its level.
int32_t InternalGetBlockSize(int32_t Level);

class TVldCompressedBLOBStream : public TVldStream {
public:
  // BaseStream is used, not owned. An existing value (IsNew false) has its
  // headers loaded and checked here: 10082 when the base stream ends before
  // BlockCount blocks (unless AcceptTruncated, which keeps the blocks that
  // are there), 10084 for a header that cannot belong to a sound value.
  TVldCompressedBLOBStream(TVldStream* BaseStream, bool AcceptTruncated, bool IsNew,
                           const TVldBLOBDescriptor& Descriptor);
  ~TVldCompressedBLOBStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Appends only: a compressed value cannot be changed in the middle, so
  // writing before its end raises 10109. Writing past the end fills the gap
  // with zeros first.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override { return FSize; }

  int64_t GetCompressedSize();
  double GetCompressionRate();
  // The descriptor as it stands after the writes, for the owner to store.
  const TVldBLOBDescriptor& GetDescriptor() const { return FDescriptor; }
  const TVldCompressedStreamBlockHeadersArray& GetBlockHeaders() const { return FBlockHeaders; }
  // How many blocks were decompressed so far. The last block read is kept,
  // so reading a value in small sequential pieces decompresses each block
  // once.
  int64_t GetBlocksDecompressed() const { return FBlocksDecompressed; }

private:
  bool Compressed() const { return FDescriptor.CompressionAlgorithm != acaNone; }
  void LoadHeaders();
  // The uncompressed bytes of block Index (cached).
  struct BlockBytes {
    TVldHeapBuffer Bytes;
    int64_t Size = 0;
    const uint8_t* data() const { return Bytes.get(); }
    size_t size() const { return static_cast<size_t>(Size); }
    void assign(const uint8_t* From, int64_t Count);
    void clear() {
      Bytes.reset();
      Size = 0;
    }
  };
  const BlockBytes& LoadBlock(int64_t Index);
  void InternalWriteBlock(const uint8_t* Data, int32_t Count);
  void InternalDecreaseSize(int64_t NewSize);
  void ForgetCachedBlocksFrom(int64_t Index);

  TVldStream* FBaseStream;
  TVldBLOBDescriptor FDescriptor;
  bool FAcceptTruncated;
  TVldCompressedStreamBlockHeadersArray FBlockHeaders;
  int64_t FSize = 0;
  int64_t FPosition = 0;
  int64_t FCompressedSize = 0;
  double FCompressionRate = 0;
  int64_t FCurrentBlock = 0;
  int64_t FBaseOffset = 0;
  int64_t FCachedBlock = -1;
  BlockBytes FCachedData;
  std::vector<uint8_t> FPackedBuffer;  // compressed bytes of the block being read
  int64_t FBlocksDecompressed = 0;
};

// --- compression dispatch ---------------------------------------------------------

// Compresses InSize bytes with the algorithm at Level; false (OutSize 0) for
// acaNone, an empty input, a level the algorithm does not have or any
// failure of the library. Never raises.
bool VldInternalCompressBuffer(uint8_t Algorithm, int32_t Level, const void* InBuffer, int64_t& OutSize,
                               TVldHeapBuffer& OutBuffer, int64_t InSize);
// OutSize comes in as the expected uncompressed size and goes out as the
// actual one; true when that is above 0. Never raises.
bool VldInternalDecompressBuffer(uint8_t Algorithm, const void* InBuffer, int64_t InSize, int64_t& OutSize,
                                 TVldHeapBuffer& OutBuffer);

// The CRC register over Count bytes: reflected polynomial 0xEDB88320, no
// inversion before or after; callers start with 0 ("abc" gives 0xCA6598D0).
uint32_t CRC32(uint32_t Crc, const void* Buffer, int64_t Count);

// The algorithm of that name in any case; acaNone for an unknown name.
TVldCompressionAlgorithm GetCompressionAlgorithm(std::string_view Name);

}  // namespace valdrin
