/*
 * Moves bytes for the stream classes: the shared helpers sit on the virtual Read, Write and Seek,
 * and turn a short transfer into an exception. A file stream works in one of two ways, chosen when
 * it is constructed. A created file goes by the underlying file's own position, while an opened
 * one keeps its own position in FPosition and serves small reads from a buffer, seeking the file
 * just before it really reads or writes. Failed reads, writes and truncations leave their error
 * code in the stream, and WriteBuffer builds its message from it. The memory stream does the same
 * work on a vector.
 */
#include "stashwell/swstreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stashwell/swexcept.h"
#include "stashwell/swplatform.h"

namespace stashwell {

// Finds the size by seeking to the end, then puts the position back, so callers see no movement.
// The memory stream relies on this version.
int64_t TSwStream::GetSize() {
  int64_t pos = Seek(0, soFromCurrent);
  int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

void TSwStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TSwStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) {
    // A person reading "Stream write error" cannot tell a full disk from a
    // failing one, nor which file it was.
    if (const auto* file = dynamic_cast<const TSwFileStream*>(this)) throw EWriteError(file->WriteErrorText());
    throw EWriteError("Stream write error");
  }
}

std::string TSwFileStream::WriteErrorText() const {
  // Meaningful only straight after a failed Write, which fills in both error fields.
  return "Cannot write \"" + swplatform::AnsiToUtf8(FFileName) + "\": " + swplatform::SystemErrorText(FLastError, FLastErrno);
}

int64_t TSwStream::CopyFrom(TSwStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  int64_t result = Count;
  // The extra byte keeps the buffer from being empty. A Count of 100000 goes as pieces of 61441
  // and 38559 bytes.
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(Count, 61440)) + 1);
  while (Count > 0) {
    int32_t n = int32_t(std::min<int64_t>(Count, int64_t(buf.size())));
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  // Count has been run down to 0 by now; a shortfall would have thrown earlier.
  return result;
}

TSwFileStream::TSwFileStream(const std::string& FileName, uint16_t Mode)
    : TSwFileStream(FileName, Mode, swplatform::MapPath(FileName)) {}

TSwFileStream::TSwFileStream(const std::string& FileName, uint16_t Mode, const std::string& LinuxPath)
    : FFileName(FileName), FMode(Mode) {
  // fmCreate is compared whole and first, since its low two bits (3) would otherwise select
  // ReadWrite. fmOpenWrite also opens for reading and writing, and the share bits have no effect
  // here.
  platform::VolumeOpenMode m = Mode == fmCreate                    ? platform::VolumeOpenMode::Create
                               : (Mode & 3) == fmOpenRead          ? platform::VolumeOpenMode::ReadOnly
                                                                   : platform::VolumeOpenMode::ReadWrite;
  uint32_t error = 0;
  errno = 0;
  FFile = platform::Volumes().OpenFile(LinuxPath, m, error);
  if (!FFile) {
    // Saved at once, because building the message may change errno.
    const int saved = errno;
    FLastError = error;
    // The reason goes with the name: a person reading "cannot open" needs
    // to know whether the file is missing, locked away or too long a name.
    const std::string why = ": " + swplatform::SystemErrorText(error, saved);
    if (Mode == fmCreate) throw EFCreateError("Cannot create file \"" + FileName + "\"" + why);
    throw EFOpenError("Cannot open file \"" + FileName + "\"" + why);
  }
  FReadAhead = m != platform::VolumeOpenMode::Create;
}

namespace {
constexpr size_t kReadAheadSize = 65536;
}  // namespace

int32_t TSwFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (!FReadAhead) {
    int64_t n = FFile->Read(Buffer, Count);
    if (n < 0) {
      FLastError = FFile->LastError();
      return 0;
    }
    return int32_t(n);
  }
  auto* out = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    const size_t want = size_t(Count - done);
    // The buffer holds file bytes from FAheadStart on. With a start of 1000 and FPosition at 1500,
    // copying begins at index 500.
    if (FPosition >= FAheadStart && FPosition < FAheadStart + int64_t(FAheadLength)) {
      const size_t at = size_t(FPosition - FAheadStart);
      const size_t n = std::min(want, FAheadLength - at);
      std::memcpy(out + done, FAhead.data() + at, n);
      done += int32_t(n);
      FPosition += int64_t(n);
      continue;
    }
    // A large read goes straight to the caller; a small one fills the
    // piece ahead first.
    const bool direct = want >= kReadAheadSize / 2;
    if (!direct && FAhead.empty()) FAhead.resize(kReadAheadSize);
    // The file's position may be anywhere after earlier calls, so it is set before each real read.
    if (!FFile->Seek(FPosition)) break;
    const int64_t n = direct ? FFile->Read(out + done, int64_t(want)) : FFile->Read(FAhead.data(), int64_t(FAhead.size()));
    if (n < 0) FLastError = FFile->LastError();
    // End of file and failure both stop here, and the caller gets the bytes gathered so far.
    if (n <= 0) break;
    if (direct) {
      done += int32_t(n);
      FPosition += n;
    } else {
      // FPosition stays put; the next pass copies from the refilled buffer.
      FAheadStart = FPosition;
      FAheadLength = size_t(n);
    }
  }
  return done;
}

int32_t TSwFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (FReadAhead) {
    // A length of 0 makes Read's range test fail, so bytes from before the write are not served
    // again.
    FAheadLength = 0;
    if (!FFile->Seek(FPosition)) return 0;
  }
  errno = 0;
  int64_t n = FFile->Write(Buffer, Count);
  if (n < Count) {
    FLastErrno = errno;
    FLastError = FFile->LastError();
  }
  // A partial write still advances by what was written.
  if (FReadAhead && n > 0) FPosition += n;
  // A negative result becomes 0, which WriteBuffer reports as a failed write.
  return int32_t(std::max<int64_t>(n, 0));
}

int64_t TSwFileStream::Seek(int64_t Offset, int Origin) {
  if (FReadAhead) {
    const int64_t target =
        Offset + (Origin == soFromCurrent ? FPosition : Origin == soFromEnd ? FFile->Size() : int64_t(0));
    if (target < 0) return -1;
    // Nothing is checked against the file's size; the file itself is moved by the next Read or
    // Write.
    FPosition = target;
    return target;
  }
  int64_t base = Origin == soFromCurrent ? FFile->Position() : Origin == soFromEnd ? FFile->Size() : 0;
  int64_t target = base + Offset;
  if (target < 0 || !FFile->Seek(target)) return -1;
  return target;
}

void TSwFileStream::SetSize(int64_t NewSize) {
  FAheadLength = 0;
  if (!FFile->Truncate(NewSize)) {
    FLastError = FFile->LastError();
    throw EStreamError("Stream size error");
  }
  // Either position may be the one in use, so both are pulled back to the new end.
  if (FFile->Position() > NewSize) FFile->Seek(NewSize);
  if (FPosition > NewSize) FPosition = NewSize;
}

int64_t TSwFileStream::GetSize() { return FFile->Size(); }

int32_t TSwMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition >= int64_t(FData.size())) return 0;
  int64_t n = std::min<int64_t>(Count, int64_t(FData.size()) - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, size_t(n));
  FPosition += n;
  return int32_t(n);
}

int32_t TSwMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // Writing past the end fills the gap with zeros: 5 bytes at position 15 of a 10-byte stream make
  // it 20 long, bytes 10 to 14 being zero.
  if (FPosition + Count > int64_t(FData.size())) FData.resize(size_t(FPosition + Count));
  std::memcpy(FData.data() + FPosition, Buffer, size_t(Count));
  FPosition += Count;
  return Count;
}

int64_t TSwMemoryStream::Seek(int64_t Offset, int Origin) {
  int64_t base = Origin == soFromCurrent ? FPosition : Origin == soFromEnd ? int64_t(FData.size()) : 0;
  if (base + Offset < 0) return -1;
  FPosition = base + Offset;
  return FPosition;
}

void TSwMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(size_t(NewSize));
  FPosition = std::min(FPosition, NewSize);
}

void TSwMemoryStream::LoadFromStream(TSwStream& Source) {
  Source.SetPosition(0);
  int64_t size = Source.GetSize();
  FData.resize(size_t(size));
  if (size) Source.ReadBuffer(FData.data(), int32_t(size));
  // The old content is gone, and reading starts at the first byte.
  FPosition = 0;
}

}  // namespace stashwell
