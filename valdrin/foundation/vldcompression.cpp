/*
 * Gives values and files one stream interface, with backings in memory, in a file, and in memory
 * that moves to a file once it grows too large. On top of these, TVldCompressedBLOBStream keeps
 * one value inside a base stream, either plain or as a chain of separately packed blocks, each
 * behind a small header with sizes and a checksum. Opening such a value walks the headers once;
 * after that a position is turned into a block by division, and a single unpacked block is cached.
 * Compressed values grow only at the end, where a partial last block is unpacked, filled up and
 * packed again. The dispatch functions at the bottom pick the coder and report failure as false,
 * which the stream turns into exceptions.
 */
#include "valdrin/foundation/vldcompression.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/lasterror.h"
#include "platform/tempfiles.h"
#include "valdrin/foundation/vldbzip2.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldppm.h"
#include "valdrin/foundation/vldzlib.h"

namespace valdrin {

// Streams copy these defaults when they are constructed, so a change reaches only streams made
// later. A compressed value carries its block size in its descriptor and is read with that size
// whatever these hold.
int32_t DefaultMemoryBlockSize = 102400;
int32_t DefaultFileBlockSize = 102400;
int32_t DefaultTemporaryBlockSize = 102400;
int32_t DefaultTemporaryLimit = 1048576;
int32_t DefaultBLOBBlockSize = 102400;
int32_t BlockSizeForFastest = 524288;
int32_t BlockSizeForNormal = 1048576;
int32_t BlockSizeForMax = 1572864;

namespace {

// The values given with an exception fill these fields from left to right, so the order in each
// throw has to match the text.
constexpr const char* kReadText = "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d";
constexpr const char* kWriteText =
    "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d";
constexpr const char* kPositionText = "Cannot set stream position to %d. Position = %d, Size = %d";
constexpr const char* kTooSmallText = "Stream size = %d too small. Should be at least = %d";
constexpr const char* kBadHeaderText =
    "Invalid block header. Block = %d, CompressedSize = %d, UncompressedSize = %d, NextBlockOffset = %d";
constexpr const char* kInvalidSizeText = "Invalid stream size = %d. Should be = %d";

// The copy buffer of SaveToStream / LoadFromStreamWithPosition.
struct CopyBuffer {
  void* P = nullptr;
  // Owned by scope, so the buffer is given back also when a read, a write or a progress handler
  // throws in the middle of a copy.
  explicit CopyBuffer(int64_t Size) : P(MemoryManager().GetMem(Size)) {}
  ~CopyBuffer() {
    if (P) MemoryManager().FreeMem(P);
  }
};

// Least significant byte first, whatever the byte order of the machine: 0x0102 with n = 4 is
// stored as 02 01 00 00. Signed fields are cast to the unsigned type of their own width before
// they come here.
void PutLe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The position a Seek from Origin lands on; an unknown origin keeps Position.
int64_t SeekTarget(int64_t Offset, uint16_t Origin, int64_t Position, int64_t Size) {
  // Plain arithmetic with no limits: with Size 100, an Offset of -10 from the end gives 90, and
  // -200 gives -100. What a position outside the data means is left to the caller.
  switch (Origin) {
    case soFromBeginning:
      return Offset;
    case soFromCurrent:
      return Position + Offset;
    case soFromEnd:
      return Size + Offset;
    default:
      return Position;
  }
}

uint64_t GetLe(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by the 32
  // to 56 bits that the upper half of an 8-byte field needs.
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// --- TVldStream ---------------------------------------------------------------

TVldStream::TVldStream() : BlockSize(DefaultMemoryBlockSize) {}
TVldStream::~TVldStream() = default;

// Finds the size by seeking to the end and back, so the position moves for a moment. File and
// temporary streams replace this with a direct query.
int64_t TVldStream::GetSize() {
  const int64_t pos = Seek(0, soFromCurrent);
  const int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

// No method in this file takes the lock itself. Position and data belong together, so a caller
// sharing a stream has to hold it over the whole sequence, such as a seek and the read after it.
void TVldStream::Lock() { FLock.lock(); }
void TVldStream::Unlock() { FLock.unlock(); }

void TVldStream::DoOnProgress(double PercentDone) {
  if (OnProgress) OnProgress(this, PercentDone);
}

// Copies this stream from its start to wherever Dest stands. Both positions are put back at the
// end, so Dest is left in front of the bytes it just received, not behind them.
void TVldStream::SaveToStream(TVldStream& Dest) {
  if (BlockSize <= 0) throw EVldException(err::StreamSaveBlockSizeZero, "Stream block size = 0 is not allowed");
  const int64_t ownPosition = GetPosition();
  const int64_t destPosition = Dest.GetPosition();
  SetPosition(0);
  DoOnProgress(0);
  const int64_t size = GetSize();
  {
    CopyBuffer buffer(BlockSize);
    int64_t copied = 0;
    while (copied < size) {
      const int64_t block = std::min<int64_t>(BlockSize, size - copied);
      LoadDataFromStream(buffer.P, block, *this, err::StreamCopyRead);
      SaveDataToStream(buffer.P, block, Dest, err::StreamCopyWrite);
      copied += block;
      // An empty stream never enters the loop, so size is not zero in this division; the closing
      // call still reports 100.
      DoOnProgress(static_cast<double>(copied) / static_cast<double>(size) * 100.0);
    }
  }
  SetPosition(ownPosition);
  Dest.SetPosition(destPosition);
  DoOnProgress(100);
}

void TVldStream::LoadFromStream(TVldStream& Source) { LoadFromStreamWithPosition(Source, Source.GetSize(), 0); }

// Replaces the whole content of this stream with Count bytes of Source. The progress is measured
// against the full size of Source, not against Count, so a partial load can jump to 100 at the
// end.
void TVldStream::LoadFromStreamWithPosition(TVldStream& Source, int64_t Count, int64_t FromPosition) {
  if (BlockSize <= 0) throw EVldException(err::StreamLoadBlockSizeZero, "Stream block size = 0 is not allowed");
  const int64_t ownPosition = GetPosition();
  const int64_t sourcePosition = Source.GetPosition();
  Source.SetPosition(FromPosition);
  // Emptied before the copy, so that no tail of a longer earlier content survives behind the new
  // bytes.
  SetSize(0);
  SetPosition(0);
  DoOnProgress(0);
  {
    CopyBuffer buffer(BlockSize);
    // A negative Count copies nothing, but this stream has been emptied by then. With FromPosition
    // 100, Count 250000 and a block size of 102400, end is 250100 and the pieces are 102400,
    // 102400 and 45200 bytes.
    const int64_t end = FromPosition + std::max<int64_t>(Count, 0);
    int64_t at = Source.GetPosition();
    while (at < end) {
      const int64_t block = std::min<int64_t>(BlockSize, end - at);
      LoadDataFromStream(buffer.P, block, Source, err::StreamLoadRead);
      SaveDataToStream(buffer.P, block, *this, err::StreamLoadWrite);
      // The loop goes by the position Source reports. It moves on with each pass because
      // LoadDataFromStream throws on a short read, which is also what ends a request reaching past
      // the end of Source.
      at = Source.GetPosition();
      const int64_t sourceSize = Source.GetSize();
      DoOnProgress(sourceSize > 0 ? static_cast<double>(at) / static_cast<double>(sourceSize) * 100.0 : 100.0);
    }
  }
  SetPosition(ownPosition);
  Source.SetPosition(sourcePosition);
  DoOnProgress(100);
}

void TVldStream::LoadFromFile(const std::string& FileName) {
  // 0x20 splits into read access (low two bits 0) and DenyWrite, by AccessOfMode and ShareOfMode.
  TVldFileStream file(FileName, false, 0x20);
  LoadFromStream(file);
}

void TVldStream::SaveToFile(const std::string& FileName) {
  TVldFileStream file(FileName, false, TVldFileStream::fmCreate);
  SaveToStream(file);
}

// --- TVldMemoryStream -----------------------------------------------------------

TVldMemoryStream::TVldMemoryStream(void* Buffer, int64_t InitialCapacity) {
  BlockSize = DefaultMemoryBlockSize;
  if (Buffer) {
    // The stream takes over the buffer and later frees or reallocates it through MemoryManager, so
    // it must come from there. The whole block counts as content, and InitialCapacity is ignored
    // in this case.
    FMemory = Buffer;
    FSize = FCapacity = MemoryManager().GetMemoryBufferSize(Buffer);
  } else if (InitialCapacity > 0) {
    FMemory = MemoryManager().GetMem(InitialCapacity);
    // Capacity only: the block holds no content yet, so the size is not raised. Writes up to this
    // many bytes then need no reallocation.
    FCapacity = InitialCapacity;
  }
}

TVldMemoryStream::~TVldMemoryStream() {
  if (FMemory) MemoryManager().FreeAndNillMem(FMemory);
}

int64_t TVldMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count < 1 || FPosition < 0 || FPosition >= FSize) return 0;
  // Stops at the end of the data: with size 10 and position 8, a request for 5 bytes copies and
  // returns 2.
  const int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, static_cast<uint8_t*>(FMemory) + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TVldMemoryStream::Write(const void* Buffer, int64_t Count) {
  // A negative position would write in front of the buffer.
  if (Count < 1 || FPosition < 0) return 0;
  const int64_t end = FPosition + Count;
  if (end > FSize) {
    const int64_t position = FPosition;
    // Only the gap between the old end and the write position has to be zeroed, as the rest is
    // overwritten right below. With size 10, position 15 and Count 5, bytes 10 to 14 become zero
    // and 15 to 19 are copied.
    Resize(end, position);
    FPosition = position;
  }
  std::memcpy(static_cast<uint8_t*>(FMemory) + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TVldMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  // The position may land behind the end or before the start. Read then returns 0; Write fills a
  // gap behind the end with zeros and refuses a negative position.
  FPosition = SeekTarget(Offset, Origin, FPosition, FSize);
  return FPosition;
}

// Nothing is written after this call, so every byte gained has to be zeroed, up to the new size.
void TVldMemoryStream::SetSize(int64_t NewSize) { Resize(NewSize, NewSize); }

// Changes the size and keeps FCapacity in step with the block. Shrinking keeps the block and its
// capacity; a size of zero or less frees it. ZeroUpTo is the offset up to which gained bytes are
// cleared, and callers that overwrite the rest at once pass less than NewSize.
void TVldMemoryStream::Resize(int64_t NewSize, int64_t ZeroUpTo) {
  const int64_t oldSize = FSize;
  if (NewSize <= 0) {
    if (FMemory) MemoryManager().FreeAndNillMem(FMemory);
    FSize = FCapacity = 0;
  } else if (FMemory) {
    if (NewSize > FCapacity) {
      // Twice the needed size, so that a run of small appends moves the data only now and then.
      // With capacity 100 and NewSize 150 the block becomes 300 bytes, and appends up to 300 stay
      // in it. The first allocation below is exact.
      MemoryManager().ReallocMem(FMemory, 2 * NewSize, false);
      FCapacity = 2 * NewSize;
    }
    FSize = NewSize;
  } else {
    FMemory = MemoryManager().GetMem(NewSize);
    FSize = FCapacity = NewSize;
  }
  // The bytes a stream grows by read as zeros, never as what the memory
  // held before (bytes of an earlier, longer value or of other data): they
  // end up stored.
  const int64_t zeroEnd = std::min(FSize, ZeroUpTo);
  // Counted from the old size, not the old capacity: after a shrink, the block still holds the cut
  // bytes, and growing again within the capacity would otherwise bring them back. On a shrink the
  // condition is false.
  if (zeroEnd > oldSize)
    std::memset(static_cast<uint8_t*>(FMemory) + oldSize, 0, static_cast<size_t>(zeroEnd - oldSize));
  if (FPosition > FSize) FPosition = FSize;
}

// --- TVldFileStream -------------------------------------------------------------

namespace {

platform::FileAccess AccessOfMode(uint16_t Mode) {
  // The low two bits choose the access and the bits under 0x70 the sharing, so 0x22 means read and
  // write with other writers denied. The value 3 falls back to reading, and an unlisted sharing
  // value denies nothing.
  switch (Mode & 3) {
    case 1:
      return platform::FileAccess::Write;
    case 2:
      return platform::FileAccess::ReadWrite;
    default:
      return platform::FileAccess::Read;
  }
}

platform::FileShare ShareOfMode(uint16_t Mode) {
  switch (Mode & 0x70) {
    case 0x10:
      return platform::FileShare::DenyAll;
    case 0x20:
      return platform::FileShare::DenyWrite;
    case 0x30:
      return platform::FileShare::DenyRead;
    default:
      return platform::FileShare::DenyNone;
  }
}

}  // namespace

TVldFileStream::TVldFileStream(const std::string& FileName, bool IsTemporary, uint16_t Mode)
    : FFileName(FileName), FMode(Mode), FIsTemporary(IsTemporary) {
  BlockSize = DefaultFileBlockSize;
  // Compared as a whole value before any bits are taken apart, so fmCreate never reaches
  // AccessOfMode or ShareOfMode. IsTemporary unlinks the name only in this branch; for an existing
  // file it is just remembered.
  if (Mode == fmCreate) {
    if (!FFile.Open(FileName, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways,
                    platform::FileShare::DenyAll))
      throw EVldException(err::FileStreamFailed, "Cannot create file. FileName = %s", {FileName});
    // Linux has no delete-on-close: the name goes now, the data stay with
    // the handle until it closes.
    if (IsTemporary) ::unlink(FFile.Path().c_str());
  } else {
    if (!FFile.Open(FileName, AccessOfMode(Mode), platform::FileCreation::OpenExisting, ShareOfMode(Mode)))
      throw EVldException(err::FileStreamOpen, "Cannot open file. FileName = %s, Mode = %d", {FileName, int64_t{Mode}});
  }
}

TVldFileStream::TVldFileStream(platform::File&& File, bool IsTemporary)
    : FFile(std::move(File)), FMode(fmCreate), FIsTemporary(IsTemporary) {
  BlockSize = DefaultFileBlockSize;
  // Read from the member, since the File parameter has already been moved from. This constructor
  // does not unlink anything, so a handle passed in keeps whatever name it has.
  FFileName = FFile.Path();
}

TVldFileStream::~TVldFileStream() = default;

int64_t TVldFileStream::Read(void* Buffer, int64_t Count) {
  if (Count < 1) return 0;
  const int64_t n = FFile.Read(Buffer, static_cast<size_t>(Count));
  // An error and the end of the file both come back as 0. LoadDataFromStream and SaveDataToStream
  // are what turn a missing byte count into an exception.
  return n < 0 ? 0 : n;
}

int64_t TVldFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count < 1) return 0;
  const int64_t n = FFile.Write(Buffer, static_cast<size_t>(Count));
  return n < 0 ? 0 : n;
}

int64_t TVldFileStream::Seek(int64_t Offset, uint16_t Origin) {
  platform::SeekOrigin origin;
  switch (Origin) {
    case soFromBeginning:
      origin = platform::SeekOrigin::Begin;
      break;
    case soFromCurrent:
      origin = platform::SeekOrigin::Current;
      break;
    case soFromEnd:
      origin = platform::SeekOrigin::End;
      break;
    default:
      return FFile.Position();
  }
  const int64_t p = FFile.Seek(Offset, origin);
  // A failed seek reports where the file really stands instead of an error code. SetStreamPosition
  // relies on this: it compares the answer with the wanted position and throws when they differ.
  return p < 0 ? FFile.Position() : p;
}

void TVldFileStream::SetSize(int64_t NewSize) {
  const int64_t old = FFile.Position();
  Seek(NewSize, soFromBeginning);
  if (!FFile.SetSize(NewSize))
    throw platform::Exception("System Error. Code: " + std::to_string(platform::GetLastError()) + ".");
  // A position still within the new size is restored; one beyond it is not, and the seek above has
  // already moved the file to the new end. Coming from 500 with NewSize 200, the stream does not
  // go back to 500.
  if (old <= NewSize) Seek(old, soFromBeginning);
}

int64_t TVldFileStream::GetSize() {
  const int64_t size = FFile.Size();
  return size < 0 ? 0 : size;
}

// --- TVldTemporaryStream ----------------------------------------------------------

TVldTemporaryStream::TVldTemporaryStream(bool MemoryOnly)
    : TempLimit(DefaultTemporaryLimit),
      FMemoryStream(std::make_unique<TVldMemoryStream>()),
      FMemoryOnly(MemoryOnly) {
  BlockSize = DefaultTemporaryBlockSize;
}

TVldTemporaryStream::~TVldTemporaryStream() = default;

TVldStream& TVldTemporaryStream::Current() {
  // One of the two streams exists at a time, and FInMemory says which. The reference must not be
  // kept over a Write, because the move to a file destroys the memory stream.
  if (FInMemory) return *FMemoryStream;
  return *FFileStream;
}

int64_t TVldTemporaryStream::Read(void* Buffer, int64_t Count) { return Current().Read(Buffer, Count); }
int64_t TVldTemporaryStream::Seek(int64_t Offset, uint16_t Origin) { return Current().Seek(Offset, Origin); }
void TVldTemporaryStream::SetSize(int64_t NewSize) { Current().SetSize(NewSize); }
int64_t TVldTemporaryStream::GetSize() { return Current().GetSize(); }

int64_t TVldTemporaryStream::Write(const void* Buffer, int64_t Count) {
  // The test adds Count to the size, not to the position, so overwriting can also trigger the
  // move: with a limit of 1048576 and a size of 1000000, writing 50000 bytes at position 0 goes to
  // a file. The move happens once and is not undone when the stream shrinks. SetSize does not make
  // this test.
  if (FInMemory && !FMemoryOnly && FMemoryStream->GetSize() + Count > TempLimit) {
    // The file is made by the platform and loses its name at once, so
    // nothing is left behind even when the process dies.
    platform::File file = platform::CreateTempFile("VLD", ".tmp", true);
    if (!file.IsOpen())
      throw EVldException(err::FileStreamFailed, "Cannot create file. FileName = %s", {platform::TempDirectory()});
    // The new stream is filled and positioned while it is still a local. If the copy throws, the
    // members are untouched and the memory stream goes on holding the data.
    auto fileStream = std::make_unique<TVldFileStream>(std::move(file), true);
    fileStream->LoadFromStream(*FMemoryStream);
    fileStream->SetPosition(FMemoryStream->GetPosition());
    // Kept for information: the file itself has lost this name by now, so it cannot be opened
    // again through it.
    FTempFileName = fileStream->GetFileName();
    FFileStream = std::move(fileStream);
    FMemoryStream.reset();
    FInMemory = false;
  }
  return Current().Write(Buffer, Count);
}

// --- stream functions ------------------------------------------------------------

void SaveDataToStream(const void* Buffer, int64_t Count, TVldStream& Stream, int32_t ErrorCode) {
  // Taken before the write, so that the message names the place where the transfer began and not
  // where it stopped.
  const int64_t position = Stream.GetPosition();
  // A Count of zero or less transfers nothing and passes the test below, so callers need no
  // special case for empty data.
  const int64_t written = Count > 0 ? Stream.Write(Buffer, Count) : 0;
  if (written < Count) throw EVldException(ErrorCode, kWriteText, {position, Stream.GetSize(), Count, written});
}

void LoadDataFromStream(void* Buffer, int64_t Count, TVldStream& Stream, int32_t ErrorCode) {
  const int64_t position = Stream.GetPosition();
  const int64_t read = Count > 0 ? Stream.Read(Buffer, Count) : 0;
  // When this throws, the buffer may already hold the part that could be read.
  if (read < Count) throw EVldException(ErrorCode, kReadText, {position, Stream.GetSize(), Count, read});
}

void SetStreamPosition(TVldStream& Stream, int32_t ErrorCode, int64_t NewPosition) {
  const int64_t before = Stream.GetPosition();
  if (Stream.Seek(NewPosition, soFromBeginning) != NewPosition)
    throw EVldException(ErrorCode, kPositionText, {NewPosition, before, Stream.GetSize()});
}

std::string GetTempFileName() {
  platform::File file = platform::CreateTempFile("VLD", ".tmp", false);
  if (!file.IsOpen())
    throw EVldException(err::FileStreamFailed, "Cannot create file. FileName = %s", {platform::TempDirectory()});
  // The path is copied before the file is closed. The file is not removed here, so the name stays
  // taken, and removing it is up to the caller.
  std::string path = file.Path();
  file.Close();
  return path;
}

// --- stored records -------------------------------------------------------------

void WriteBLOBDescriptor(const TVldBLOBDescriptor& D, uint8_t* Dest) {
  // The record takes 32 bytes with its fields packed without gaps: the 8-byte BlockCount starts at
  // offset 4. The fields are therefore written one by one at fixed offsets, which
  // ReadBLOBDescriptor must mirror.
  PutLe(Dest + 0, static_cast<uint32_t>(D.BlockSize), 4);
  PutLe(Dest + 4, static_cast<uint64_t>(D.BlockCount), 8);
  PutLe(Dest + 12, static_cast<uint64_t>(D.UncompressedSize), 8);
  PutLe(Dest + 20, static_cast<uint64_t>(D.StartPosition), 8);
  Dest[28] = D.CompressionAlgorithm;
  Dest[29] = D.CompressionLevel;
  // Cleared so that leftovers of the caller's buffer are not stored; the reader skips these two
  // bytes.
  Dest[30] = Dest[31] = 0;
}

TVldBLOBDescriptor ReadBLOBDescriptor(const uint8_t* Source) {
  TVldBLOBDescriptor d;
  // The cast through 32 bits brings the sign back: four bytes FF read as -1. No field is judged
  // here; the range tests are made by the TVldCompressedBLOBStream constructor.
  d.BlockSize = static_cast<int32_t>(GetLe(Source + 0, 4));
  d.BlockCount = static_cast<int64_t>(GetLe(Source + 4, 8));
  d.UncompressedSize = static_cast<int64_t>(GetLe(Source + 12, 8));
  d.StartPosition = static_cast<int64_t>(GetLe(Source + 20, 8));
  d.CompressionAlgorithm = Source[28];
  d.CompressionLevel = Source[29];
  return d;
}

// The record takes 20 bytes. NextBlockOffset counts from the start of this header, not from the
// start of the value, so a block stays valid wherever the chain is placed.
void WriteBlockHeader(const TVldCompressedStreamBlockHeader& H, uint8_t* Dest) {
  PutLe(Dest + 0, static_cast<uint32_t>(H.CompressedSize), 4);
  PutLe(Dest + 4, static_cast<uint32_t>(H.UncompressedSize), 4);
  PutLe(Dest + 8, H.CRC32, 4);
  PutLe(Dest + 12, static_cast<uint64_t>(H.NextBlockOffset), 8);
}

TVldCompressedStreamBlockHeader ReadBlockHeader(const uint8_t* Source) {
  TVldCompressedStreamBlockHeader h;
  h.CompressedSize = static_cast<int32_t>(GetLe(Source + 0, 4));
  h.UncompressedSize = static_cast<int32_t>(GetLe(Source + 4, 4));
  h.CRC32 = static_cast<uint32_t>(GetLe(Source + 8, 4));
  h.NextBlockOffset = static_cast<int64_t>(GetLe(Source + 12, 8));
  return h;
}

// Headers and Positions run in parallel: entry i of both describes block i, so they are always
// resized and appended to together.
void TVldCompressedStreamBlockHeadersArray::SetSize(int64_t Count) {
  const auto n = static_cast<size_t>(std::max<int64_t>(Count, 0));
  Headers.resize(n);
  Positions.resize(n);
}

void TVldCompressedStreamBlockHeadersArray::AppendItem(const TVldCompressedStreamBlockHeader& Header,
                                                      int64_t Position) {
  Headers.push_back(Header);
  Positions.push_back(Position);
}

int64_t TVldCompressedStreamBlockHeadersArray::FindPosition(int64_t Offset) const {
  // Finds the last block starting at or before Offset, which needs ascending positions. With
  // positions 0, 1020 and 2500, offset 1500 gives upper bound 2 and so block 1. An offset before
  // the first block, or an empty array, gives 0.
  const auto it = std::upper_bound(Positions.begin(), Positions.end(), Offset);
  if (it == Positions.begin()) return 0;
  return static_cast<int64_t>(it - Positions.begin()) - 1;
}

// Used only for a new value whose descriptor names no block size. Larger blocks give the coder
// more to work with, but a small read or append then has to unpack, or unpack and pack again, that
// much more.
int32_t InternalGetBlockSize(int32_t Level) {
  if (Level <= 0) return DefaultBLOBBlockSize;
  if (Level <= 3) return BlockSizeForFastest;
  if (Level <= 6) return BlockSizeForNormal;
  return BlockSizeForMax;
}

// --- TVldCompressedBLOBStream ------------------------------------------------------

TVldCompressedBLOBStream::TVldCompressedBLOBStream(TVldStream* BaseStream, bool AcceptTruncated, bool IsNew,
                                                   const TVldBLOBDescriptor& Descriptor)
    : FBaseStream(BaseStream), FDescriptor(Descriptor), FAcceptTruncated(AcceptTruncated) {
  // A memory stream accepts any position; a value cannot start before its
  // stream does.
  if (FDescriptor.StartPosition < 0)
    throw EVldException(err::CompressedStartPosition, kPositionText,
                        {FDescriptor.StartPosition, FBaseStream->GetPosition(), FBaseStream->GetSize()});
  // LoadHeaders starts reading from here and throws if the base stream stands anywhere else.
  SetStreamPosition(*FBaseStream, err::CompressedStartPosition, FDescriptor.StartPosition);
  BlockSize = FDescriptor.BlockSize;
  FBaseOffset = FDescriptor.StartPosition;
  if (Compressed()) {
    if (IsNew) {
      if (FDescriptor.BlockSize == 0) FDescriptor.BlockSize = InternalGetBlockSize(FDescriptor.CompressionLevel);
      // Whatever count the descriptor came with is dropped, so LoadHeaders below finds no blocks
      // and the value starts empty.
      FDescriptor.BlockCount = 0;
    }
    // Every position is found by dividing by the block size.
    if (FDescriptor.BlockSize <= 0 || FDescriptor.BlockCount < 0)
      throw EVldException(err::CompressedBadHeader, kBadHeaderText,
                          {FDescriptor.BlockCount, int64_t{0}, int64_t{FDescriptor.BlockSize}, int64_t{0}});
    // Set again because the descriptor may have received its size from the level just above. All
    // divisions in Read and Write use this copy.
    BlockSize = FDescriptor.BlockSize;
    FSize = FCompressedSize = 0;
    LoadHeaders();
    FCurrentBlock = 0;
    FPosition = 0;
  } else {
    if (IsNew) {
      FSize = 0;
    } else {
      FSize = FDescriptor.UncompressedSize;
      if (FSize < 0) FSize = 0;
      const int64_t baseSize = FBaseStream->GetSize();
      // A damaged descriptor can hold any offset and size: their sum must
      // not wrap round.
      int64_t end = 0;
      const bool wraps = __builtin_add_overflow(FBaseOffset, FSize, &end);
      // With truncation accepted, the size stays as the descriptor gives it, and reads simply
      // return fewer bytes where the base stream ends.
      if (!FAcceptTruncated && (wraps || baseSize < end))
        throw EVldException(err::CompressedBaseTooSmall, kTooSmallText, {baseSize, wraps ? INT64_MAX : end});
    }
  }
  // For a compressed value this is the sum of the sizes in the headers, which takes the place of
  // the stored total.
  FDescriptor.UncompressedSize = FSize;
}

TVldCompressedBLOBStream::~TVldCompressedBLOBStream() = default;

// Follows the chain from header to header without unpacking any data, adding up FSize and
// FCompressedSize on the way. Where truncation is accepted, the value ends with the last block
// that is wholly present, and BlockCount is lowered to match.
void TVldCompressedBLOBStream::LoadHeaders() {
  if (FBaseStream->GetPosition() != FDescriptor.StartPosition)
    throw EVldException(10080, kPositionText,
                        {FDescriptor.StartPosition, FBaseStream->GetPosition(), FBaseStream->GetSize()});
  FBlockHeaders.SetSize(0);
  const int64_t baseSize = FBaseStream->GetSize();
  uint8_t raw[kVldBlockHeaderSize];
  for (int64_t block = 0; block < FDescriptor.BlockCount; ++block) {
    const int64_t position = FBaseStream->GetPosition();
    // Written as a subtraction from the base size, so that a large position cannot overflow the
    // comparison.
    if (baseSize - position < kVldBlockHeaderSize) {
      if (FAcceptTruncated) {
        FDescriptor.BlockCount = block;
        break;
      }
      throw EVldException(err::CompressedReadHeaders, kTooSmallText, {baseSize, position + kVldBlockHeaderSize});
    }
    LoadDataFromStream(raw, kVldBlockHeaderSize, *FBaseStream, err::CompressedReadHeaders);
    const TVldCompressedStreamBlockHeader h = ReadBlockHeader(raw);
    // A header is trusted only as far as it can describe a block of this
    // value: sizes within the block size, data inside the base stream, the
    // next header behind this block's data.
    if (h.CompressedSize <= 0 || h.UncompressedSize <= 0 || h.UncompressedSize > FDescriptor.BlockSize)
      throw EVldException(err::CompressedBadHeader, kBadHeaderText,
                          {block, int64_t{h.CompressedSize}, int64_t{h.UncompressedSize}, h.NextBlockOffset});
    if (baseSize - position - kVldBlockHeaderSize < h.CompressedSize) {
      if (FAcceptTruncated) {
        FDescriptor.BlockCount = block;
        break;
      }
      throw EVldException(err::CompressedReadHeaders, kTooSmallText,
                          {baseSize, position + kVldBlockHeaderSize + h.CompressedSize});
    }
    if (h.NextBlockOffset < kVldBlockHeaderSize + int64_t{h.CompressedSize})
      throw EVldException(err::CompressedBadHeader, kBadHeaderText,
                          {block, int64_t{h.CompressedSize}, int64_t{h.UncompressedSize}, h.NextBlockOffset});
    FSize += h.UncompressedSize;
    FCompressedSize += h.CompressedSize;
    FBlockHeaders.AppendItem(h, position);
    // The offset in the last header leads to no further header, so it is not tested against the
    // base size. Write still uses it, as the place where the next appended block goes.
    if (block + 1 < FDescriptor.BlockCount) {
      if (h.NextBlockOffset > baseSize - position) {
        if (FAcceptTruncated) {
          FDescriptor.BlockCount = block + 1;
          break;
        }
        throw EVldException(err::CompressedReadHeaders, kTooSmallText, {baseSize, position + h.NextBlockOffset});
      }
      SetStreamPosition(*FBaseStream, 10083, position + h.NextBlockOffset);
    }
  }
  // Only the last block may be partial: every other position is found by
  // division and must land inside its block.
  const int64_t count = FBlockHeaders.GetCount();
  for (int64_t block = 0; block + 1 < count; ++block) {
    const auto& h = FBlockHeaders.Headers[static_cast<size_t>(block)];
    if (h.UncompressedSize != FDescriptor.BlockSize)
      throw EVldException(err::CompressedBadHeader, kBadHeaderText,
                          {block, int64_t{h.CompressedSize}, int64_t{h.UncompressedSize}, h.NextBlockOffset});
  }
  FDescriptor.BlockCount = count;
}

// Has to follow every cut of the header array. LoadBlock compares only the index, so it would
// otherwise hand out the bytes of a block that has been dropped or is about to be written anew.
// The value -1 matches no block.
void TVldCompressedBLOBStream::ForgetCachedBlocksFrom(int64_t Index) {
  if (FCachedBlock >= Index) {
    FCachedBlock = -1;
    FCachedData.clear();
  }
}

void TVldCompressedBLOBStream::BlockBytes::assign(const uint8_t* From, int64_t Count) {
  // At least one byte is asked for, because malloc(0) may return nullptr and would look like a
  // failure. The copy is complete before the old bytes are released, so From may point into them,
  // and a failed allocation leaves the old content.
  TVldHeapBuffer copy(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(Count, 1)))));
  if (!copy) throw std::bad_alloc();
  if (Count > 0) std::memcpy(copy.get(), From, static_cast<size_t>(Count));
  Bytes = std::move(copy);
  Size = Count;
}

// The result refers to the only cache slot: it holds until another block is loaded, written or
// forgotten, and callers that need the bytes longer must copy them. Index must be below the header
// count, which is not tested here.
const TVldCompressedBLOBStream::BlockBytes& TVldCompressedBLOBStream::LoadBlock(int64_t Index) {
  if (FCachedBlock == Index) return FCachedData;
  const auto& h = FBlockHeaders.Headers[static_cast<size_t>(Index)];
  const int64_t position = FBlockHeaders.Positions[static_cast<size_t>(Index)];
  // The buffer is kept between blocks; it only ever grows to the largest
  // compressed block, which the header check bounds by the base stream.
  if (FPackedBuffer.size() < static_cast<size_t>(h.CompressedSize)) FPackedBuffer.resize(static_cast<size_t>(h.CompressedSize));
  SetStreamPosition(*FBaseStream, err::CompressedReadBlock, position + kVldBlockHeaderSize);
  LoadDataFromStream(FPackedBuffer.data(), h.CompressedSize, *FBaseStream, err::CompressedReadBlock);
  TVldHeapBuffer out;
  // Goes in as the size the header promises and comes back as the size the coder produced; the two
  // are compared below.
  int64_t outSize = h.UncompressedSize;
  // Counts attempts, including those that fail below. A block served from the cache does not
  // count.
  ++FBlocksDecompressed;
  // The cached block is replaced only by a block that passed every check.
  if (!VldInternalDecompressBuffer(FDescriptor.CompressionAlgorithm, FPackedBuffer.data(), h.CompressedSize, outSize,
                                   out))
    throw EVldException(err::DecompressFailed, "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d",
                        {int64_t{FDescriptor.CompressionAlgorithm}, int64_t{h.CompressedSize}, outSize});
  if (outSize != h.UncompressedSize)
    throw EVldException(err::DecompressSizeMismatch,
                        "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d",
                        {outSize, int64_t{h.UncompressedSize}});
  // The checksum covers the unpacked bytes, so it catches damage in the stored data as well as a
  // wrong result of the coder.
  const uint32_t crc = CRC32(0, out.get(), outSize);
  if (crc != h.CRC32)
    throw EVldException(err::DecompressChecksumMismatch, "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d",
                        {int64_t{static_cast<int32_t>(crc)}, int64_t{static_cast<int32_t>(h.CRC32)}});
  FCachedData.Bytes = std::move(out);
  FCachedData.Size = outSize;
  FCachedBlock = Index;
  return FCachedData;
}

// Packs Data and writes it as block FCurrentBlock at the position already entered for it, so the
// caller must have set up that entry first. Packing comes before any write: when the coder fails,
// the base stream has not been touched.
void TVldCompressedBLOBStream::InternalWriteBlock(const uint8_t* Data, int32_t Count) {
  TVldCompressedStreamBlockHeader h;
  h.UncompressedSize = Count;
  h.CRC32 = CRC32(0, Data, Count);
  TVldHeapBuffer packed;
  int64_t packedSize = 0;
  if (!VldInternalCompressBuffer(FDescriptor.CompressionAlgorithm, FDescriptor.CompressionLevel, Data, packedSize,
                                 packed, Count) ||
      packedSize > INT32_MAX - kVldBlockHeaderSize)
    throw EVldException(
        err::CompressFailed, "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d",
        {int64_t{FDescriptor.CompressionAlgorithm}, int64_t{FDescriptor.CompressionLevel}, int64_t{Count}, packedSize});
  h.CompressedSize = static_cast<int32_t>(packedSize);
  h.NextBlockOffset = packedSize + kVldBlockHeaderSize;
  const size_t index = static_cast<size_t>(FCurrentBlock);
  SetStreamPosition(*FBaseStream, err::CompressedWriteSeek, FBlockHeaders.Positions[index]);
  uint8_t raw[kVldBlockHeaderSize];
  WriteBlockHeader(h, raw);
  SaveDataToStream(raw, kVldBlockHeaderSize, *FBaseStream, err::CompressedWriteHeader);
  SaveDataToStream(packed.get(), packedSize, *FBaseStream, err::CompressedWriteBlock);
  // The entry in memory changes only after both the header and the data have been written.
  FBlockHeaders.Headers[index] = h;
  // A partial block is the one the next append reads back; keep it.
  if (Count < BlockSize) {
    FCachedData.assign(Data, Count);
    FCachedBlock = FCurrentBlock;
  } else if (FCachedBlock == FCurrentBlock) {
    // The cached bytes are the partial version of this block from before it was filled up, so they
    // may not be served again.
    FCachedData.clear();
    FCachedBlock = -1;
  }
}

int64_t TVldCompressedBLOBStream::Read(void* Buffer, int64_t Count) {
  if (!Compressed()) {
    if (Count < 1 || FPosition < 0 || FPosition >= FSize) return 0;
    // The value ends at its size even when the base stream goes on.
    const int64_t want = std::min(Count, FSize - FPosition);
    // The base stream may have been moved by others since the last call, so its position is set
    // anew for each transfer.
    SetStreamPosition(*FBaseStream, err::CompressedSeekBase, FBaseOffset + FPosition);
    const int64_t n = FBaseStream->Read(Buffer, want);
    FPosition = FBaseStream->GetPosition() - FBaseOffset;
    return n;
  }
  if (Count < 1 || FPosition < 0 || FPosition >= FSize) return 0;
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  // With a block size of 102400, position 250000 lies in block 2 at offset 45200. This works
  // because LoadHeaders accepts a partial block only at the end.
  FCurrentBlock = FPosition / BlockSize;
  while (FPosition < FSize && done < Count) {
    if (FCurrentBlock >= FBlockHeaders.GetCount()) break;
    const BlockBytes& block = LoadBlock(FCurrentBlock);
    const int64_t offset = FPosition % BlockSize;
    // A piece ends at the block, the request, the value or the loaded bytes, whichever comes
    // first. Reading 5000 bytes at position 100000 with a block size of 102400 takes 2400 bytes
    // from block 0 and 2600 from block 1.
    int64_t piece = BlockSize - offset;
    piece = std::min(piece, Count - done);
    piece = std::min(piece, FSize - FPosition);
    piece = std::min(piece, static_cast<int64_t>(block.size()) - offset);
    // A piece of zero would leave both the position and the loop condition unchanged, and the loop
    // would never end.
    if (piece <= 0) throw EVldException(10090, "Cannot read from stream. ReadSize = %d", {piece});
    std::memcpy(out + done, block.data() + offset, static_cast<size_t>(piece));
    done += piece;
    FPosition += piece;
    if (done < Count) ++FCurrentBlock;
  }
  return done;
}

int64_t TVldCompressedBLOBStream::Write(const void* Buffer, int64_t Count) {
  if (!Compressed()) {
    if (Count < 1 || FPosition < 0) return 0;
    SetStreamPosition(*FBaseStream, err::CompressedSeekBase, FBaseOffset + FPosition);
    const int64_t n = FBaseStream->Write(Buffer, Count);
    FPosition = FBaseStream->GetPosition() - FBaseOffset;
    // A plain value is taken to run to the end of the base stream, so its size follows from the
    // size of the base.
    FSize = FBaseStream->GetSize() - FBaseOffset;
    FDescriptor.UncompressedSize = FSize;
    return n;
  }
  if (Count < 1) return 0;
  if (FPosition < FSize)
    throw EVldException(err::CompressedWriteInside,
                        "Cannot write inside a compressed stream. Position = %d, Stream size = %d", {FPosition, FSize});
  if (FPosition > FSize) {
    const int64_t target = FPosition;
    // Fills the gap up to the wanted position with zeros. SetSize calls Write again, but with the
    // position exactly at the end, so the nesting goes no deeper.
    SetSize(target);
    if (FPosition != target) throw EVldException(10091, kPositionText, {target, FPosition, FSize});
    if (FSize != target) throw EVldException(10092, kInvalidSizeText, {FSize, target});
  }
  const auto* in = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  const int64_t blockCount = FBlockHeaders.GetCount();
  FCurrentBlock = blockCount > 0 ? blockCount - 1 : 0;
  // The position equals the size here, so r is the fill of the last block. With size 250000 and
  // blocks of 102400, r is 45200; of 100000 new bytes, 57200 fill block 2 and the remaining 42800
  // become block 3.
  const int64_t r = FPosition % BlockSize;
  if (r > 0 && blockCount > 0) {
    // The last block is partial: it is rewritten in place with the new
    // bytes behind the old ones.
    const BlockBytes& last = LoadBlock(FCurrentBlock);
    // The old bytes are copied out because last refers to the cache, which InternalWriteBlock
    // replaces.
    std::vector<uint8_t> block(static_cast<size_t>(BlockSize));
    const int64_t have = std::min<int64_t>(r, static_cast<int64_t>(last.size()));
    std::memcpy(block.data(), last.data(), static_cast<size_t>(have));
    const int64_t piece = std::min(Count, BlockSize - r);
    std::memcpy(block.data() + have, in, static_cast<size_t>(piece));
    InternalWriteBlock(block.data(), static_cast<int32_t>(have + piece));
    done = piece;
    // Size and position move only after the block is written, so an exception leaves them matching
    // the blocks that exist.
    FSize += piece;
    FPosition += piece;
    ++FCurrentBlock;
  } else if (blockCount > 0) {
    ++FCurrentBlock;
  }
  if (done < Count) {
    int64_t next = FDescriptor.StartPosition;
    if (blockCount > 0) {
      const size_t lastIndex = static_cast<size_t>(blockCount - 1);
      // Read after the partial block has been rewritten: its packed size has changed, and with it
      // the place where the next block begins.
      next = FBlockHeaders.Positions[lastIndex] + FBlockHeaders.Headers[lastIndex].NextBlockOffset;
    }
    SetStreamPosition(*FBaseStream, 10102, next);
    while (done < Count) {
      const int64_t piece = std::min<int64_t>(Count - done, BlockSize);
      // The entry comes first because InternalWriteBlock takes the position from it. After each
      // block the base stream stands right behind the data, which is where the next header
      // belongs.
      FBlockHeaders.AppendItem({}, FBaseStream->GetPosition());
      FCurrentBlock = FBlockHeaders.GetCount() - 1;
      try {
        InternalWriteBlock(in + done, static_cast<int32_t>(piece));
      } catch (...) {
        // The value stays as it was before the failing block.
        FBlockHeaders.SetSize(FCurrentBlock);
        ForgetCachedBlocksFrom(FCurrentBlock);
        FDescriptor.BlockCount = FBlockHeaders.GetCount();
        FDescriptor.UncompressedSize = FSize;
        throw;
      }
      done += piece;
      FSize += piece;
      FPosition += piece;
    }
  }
  // Only the descriptor in memory is brought up to date. Nothing in this class stores it, so the
  // owner of the value has to save it after a change.
  FDescriptor.BlockCount = FBlockHeaders.GetCount();
  FDescriptor.UncompressedSize = FSize;
  return done;
}

int64_t TVldCompressedBLOBStream::Seek(int64_t Offset, uint16_t Origin) {
  if (Origin > soFromEnd) return FPosition;
  const int64_t target = SeekTarget(Offset, Origin, FPosition, FSize);
  // For a compressed value the position is only a number until the next Read or Write. For a plain
  // one the base stream moves too, and the result is what it accepted, counted from the start of
  // the value.
  FPosition = Compressed() ? target : FBaseStream->Seek(FBaseOffset + target, soFromBeginning) - FBaseOffset;
  return FPosition;
}

void TVldCompressedBLOBStream::SetSize(int64_t NewSize) {
  if (!Compressed()) {
    FBaseStream->SetSize(FBaseOffset + std::max<int64_t>(NewSize, 0));
    FSize = std::max<int64_t>(NewSize, 0);
    FDescriptor.UncompressedSize = FSize;
    if (FPosition > FSize) FPosition = FSize;
    return;
  }
  if (NewSize > FSize) {
    // Write accepts data only at the end, so the position is moved there. After growing, it stays
    // at the new end and is not put back.
    FPosition = FSize;
    const int64_t extension = NewSize - FSize;
    if (extension <= 0)
      throw EVldException(err::CompressedInvalidExtension,
                          "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d",
                          {NewSize, FSize, extension});
    // One block of zeros at most, used for every piece, so a large extension needs no buffer of
    // its own size. An extension of 250000 with blocks of 102400 is written as 102400, 102400 and
    // 45200.
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(extension, BlockSize)), 0);
    int64_t left = extension;
    while (left > 0) {
      const int64_t piece = std::min<int64_t>(left, BlockSize);
      const int64_t position = FPosition;
      const int64_t written = Write(zeros.data(), piece);
      if (written < piece) throw EVldException(10097, kWriteText, {position, FSize, piece, written});
      left -= piece;
    }
  } else if (NewSize < FSize) {
    if (NewSize < 0)
      throw EVldException(err::CompressedInvalidExtension,
                          "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d",
                          {NewSize, FSize, NewSize - FSize});
    InternalDecreaseSize(NewSize);
  }
  FSize = NewSize;
  FDescriptor.UncompressedSize = NewSize;
  FDescriptor.BlockCount = FBlockHeaders.GetCount();
  // Called for its side effect: it recomputes FCompressedSize and FCompressionRate from the
  // headers that remain.
  GetCompressionRate();
  if (FPosition > FSize) FPosition = FSize;
}

void TVldCompressedBLOBStream::InternalDecreaseSize(int64_t NewSize) {
  // b is the number of full blocks that stay, and r what is kept of the block behind them. With
  // blocks of 102400, a new size of 250000 keeps blocks 0 and 1 and packs 45200 bytes of block 2
  // again; 204800 leaves r at 0 and needs no packing.
  const int64_t b = NewSize / BlockSize;
  const int64_t r = NewSize % BlockSize;
  if (r > 0) {
    const BlockBytes& kept = LoadBlock(b);
    // Copied before the cache is cleared below, since kept refers to the cached bytes.
    const std::vector<uint8_t> head(kept.data(), kept.data() + std::min<int64_t>(r, kept.Size));
    FBlockHeaders.SetSize(b + 1);
    ForgetCachedBlocksFrom(b);
    const int64_t position = FBlockHeaders.Positions[static_cast<size_t>(b)];
    // Cuts the base stream at the header of the shortened block, so nothing of its longer version
    // is left behind the new one.
    FBaseStream->SetSize(position);
    if (FBaseStream->GetSize() != position)
      throw EVldException(10093, kInvalidSizeText, {FBaseStream->GetSize(), position});
    SetStreamPosition(*FBaseStream, 10094, position);
    FCurrentBlock = b;
    // Rewritten at its own position, which is now the end of the base.
    TVldCompressedStreamBlockHeader h;
    h.UncompressedSize = static_cast<int32_t>(r);
    h.CRC32 = CRC32(0, head.data(), r);
    TVldHeapBuffer packed;
    int64_t packedSize = 0;
    if (!VldInternalCompressBuffer(FDescriptor.CompressionAlgorithm, FDescriptor.CompressionLevel, head.data(),
                                   packedSize, packed, r) ||
        packedSize > INT32_MAX - kVldBlockHeaderSize)
      throw EVldException(
          err::CompressFailed, "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d",
          {int64_t{FDescriptor.CompressionAlgorithm}, int64_t{FDescriptor.CompressionLevel}, r, packedSize});
    h.CompressedSize = static_cast<int32_t>(packedSize);
    h.NextBlockOffset = packedSize + kVldBlockHeaderSize;
    uint8_t raw[kVldBlockHeaderSize];
    WriteBlockHeader(h, raw);
    SaveDataToStream(raw, kVldBlockHeaderSize, *FBaseStream, err::CompressedShrinkWriteHeader);
    SaveDataToStream(packed.get(), packedSize, *FBaseStream, err::CompressedShrinkWriteBlock);
    FBlockHeaders.Headers[static_cast<size_t>(b)] = h;
    // The shortened block is partial, so the next append will need its bytes; keeping them saves
    // unpacking it again.
    FCachedData.assign(head.data(), r);
    FCachedBlock = b;
  } else {
    // Drops only the header entries. The next append starts at the NextBlockOffset of the last
    // block kept, or at StartPosition when none is left.
    FBlockHeaders.SetSize(b);
    ForgetCachedBlocksFrom(b);
  }
}

// The size of the whole base stream, with headers and anything in front of StartPosition.
// FCompressedSize, in contrast, adds up the packed data alone.
int64_t TVldCompressedBLOBStream::GetCompressedSize() { return FBaseStream->GetSize(); }

double TVldCompressedBLOBStream::GetCompressionRate() {
  if (Compressed() && FSize > 0) {
    FCompressedSize = 0;
    for (const auto& h : FBlockHeaders.Headers) FCompressedSize += h.CompressedSize;
    // The share saved, in percent: 250 packed bytes for 1000 give 75. It turns negative when
    // packing makes the data larger, as 1100 for 1000 gives -10. Block headers are not counted.
    FCompressionRate = (1.0 - static_cast<double>(FCompressedSize) / static_cast<double>(FSize)) * 100.0;
  } else {
    FCompressedSize = FSize;
    FCompressionRate = 0;
  }
  return FCompressionRate;
}

// --- dispatch ---------------------------------------------------------------------

bool VldInternalCompressBuffer(uint8_t Algorithm, int32_t Level, const void* InBuffer, int64_t& OutSize,
                               TVldHeapBuffer& OutBuffer, int64_t InSize) {
  // Cleared first, so that each early return leaves a size of 0 and no buffer.
  OutSize = 0;
  OutBuffer.reset();
  if (Algorithm == acaNone || InSize <= 0 || InBuffer == nullptr) return false;
  try {
    switch (Algorithm) {
      case acaZLIB:
        ZLIBCompressBuf(InBuffer, InSize, OutBuffer, Level, OutSize);
        break;
      case acaBZIP:
        BZCompressBuf(InBuffer, InSize, OutBuffer, Level, OutSize);
        break;
      case acaPPM: {
        // Level 0 of a field means "no particular effort": the lowest
        // level the coder has, as for bzip2.
        if (Level == 0) Level = 1;
        // The level is the index into PPM_SA and PPM_MO below, so it has to be in range before
        // they are read.
        if (Level < 1 || Level > 9) return false;
        // Leaves room for data that grows when packed: 100000 bytes get a buffer of 100000 + 5000
        // + 50 = 105050.
        const int64_t capacity = InSize + InSize / 20 + 50;
        TVldHeapBuffer out(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1)));
        if (!out) return false;
        OutSize = CompressBuffer(static_cast<const uint8_t*>(InBuffer), InSize, out.get(), capacity,
                                 static_cast<uint32_t>(PPM_SA[Level]), static_cast<uint32_t>(PPM_MO[Level]));
        OutBuffer = std::move(out);
        break;
      }
      default:
        return false;
    }
  } catch (const std::exception&) {
    // Exceptions of the coders, a failed allocation among them, become false here. The callers
    // then throw their own error, which names the algorithm and the sizes.
    OutSize = 0;
    OutBuffer.reset();
    return false;
  }
  if (OutSize <= 0) {
    OutSize = 0;
    OutBuffer.reset();
    return false;
  }
  return true;
}

bool VldInternalDecompressBuffer(uint8_t Algorithm, const void* InBuffer, int64_t InSize, int64_t& OutSize,
                                 TVldHeapBuffer& OutBuffer) {
  OutBuffer.reset();
  // OutSize carries the expected size in and the real size out. It is saved before being cleared,
  // so that a failure reports 0 and not the expectation.
  const int64_t expected = OutSize;
  OutSize = 0;
  if (Algorithm == acaNone || InSize <= 0 || InBuffer == nullptr || expected < 0) return false;
  int64_t size = 0;
  try {
    switch (Algorithm) {
      case acaZLIB:
        ZLIBDecompressBuf(InBuffer, InSize, expected, size, OutBuffer);
        break;
      case acaBZIP:
        BZDecompressBuf(InBuffer, InSize, expected, size, OutBuffer);
        break;
      case acaPPM: {
        // This coder writes into a buffer allocated here in one piece, so it cannot work without a
        // known size. The other two receive the expected size and allocate their own output.
        if (expected <= 0) return false;
        TVldHeapBuffer out(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(expected), 1)));
        if (!out) return false;
        size = DecompressBuffer(static_cast<const uint8_t*>(InBuffer), InSize, out.get(), expected);
        OutBuffer = std::move(out);
        break;
      }
      default:
        return false;
    }
  } catch (const std::exception&) {
    OutBuffer.reset();
    return false;
  }
  OutSize = size;
  if (OutSize <= 0) {
    OutSize = 0;
    OutBuffer.reset();
    return false;
  }
  return true;
}

uint32_t CRC32(uint32_t Crc, const void* Buffer, int64_t Count) {
  // Empty input leaves the register as it is. The result for one piece can be passed as Crc for
  // the next, and gives the same value as one call over both.
  if (Buffer == nullptr || Count < 1) return Crc;
  // zlib's CRC-32 is the same register with an inversion on each side, and
  // several times faster than a table walk; every block read checks one.
  return ~static_cast<uint32_t>(
      crc32_z(~Crc & 0xFFFFFFFFul, static_cast<const Bytef*>(Buffer), static_cast<z_size_t>(Count)));
}

TVldCompressionAlgorithm GetCompressionAlgorithm(std::string_view Name) {
  std::string upper(Name);
  // Folds ASCII letters only, independent of the locale, so the names in the table must be in
  // upper case.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The index is cast to the enum, so the table must follow the order of its values. An unknown
  // name gives acaNone, and the caller cannot tell it from a request for no compression.
  for (int i = 0; i < 4; ++i)
    if (upper == VldCompressionAlgorithmNames[i]) return static_cast<TVldCompressionAlgorithm>(i);
  return acaNone;
}

}  // namespace valdrin
