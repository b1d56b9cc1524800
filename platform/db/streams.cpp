/*
 * Moves bytes between memory, files and other streams through three primitives, Read, Write and
 * Seek, which report failure by a short count or an unchanged position. ReadBuffer and WriteBuffer
 * turn a short count into an exception, and the copying and loading code goes through them. Each
 * stream has one position that reading, writing and seeking share, so a copy starts where the last
 * operation left off unless it is reset first.
 */
#include "platform/db/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/lasterror.h"

namespace platform {

namespace {

// The reason a file could not be opened, as the system words it.
std::string ErrorText(uint32_t error) {
  // These texts are fixed English whatever the system's language; a code without one is shown by
  // its number.
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED: return "Access is denied";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process";
    case ERROR_DISK_FULL: return "There is not enough space on the disk";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect";
    default: return "System error " + std::to_string(error);
  }
}

}  // namespace

int64_t TStream::GetSize() {
  // The position is read first because seeking to the end loses it.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // A partial Read is not retried, and the bytes it moved stay consumed when the exception leaves.
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    // Zero stands for the whole source, so its size replaces Count. An empty source then leaves 0
    // and the loop does not run.
    Source.SetPosition(0);
    Count = Source.Size();
  }
  constexpr int64_t kChunk = 61440;
  // The buffer is no larger than the copy needs. 150000 bytes go as 61440, 61440 and 27120; chunks
  // already written stay if a later one raises.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(Count, kChunk)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min(left, kChunk);
    Source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return Count;
}

// --- TMemoryStream -------------------------------------------------------------

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Seek may leave the position past the end, where the subtraction below would give a negative
  // count.
  if (Count <= 0 || FPosition >= GetSize()) return 0;
  int64_t n = std::min(Count, GetSize() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Keeps the sum below from overflowing. WriteBuffer turns the 0 into EWriteError.
  if (FPosition > std::numeric_limits<int64_t>::max() - Count) return 0;
  int64_t end = FPosition + Count;
  // Growing is this class's own business, whatever a descendant makes of
  // SetSize.
  if (end > GetSize()) TMemoryStream::SetSize(end);
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : GetSize();
  // A position before the start is refused; the position stays.
  if (Offset < -base) return FPosition;
  // With 10 bytes, -3 from soEnd gives 7. A position past the end is accepted without growing the
  // data; a later Write does that.
  FPosition = base + Offset;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize), 0);
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  // clear alone would keep the capacity allocated.
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t size = Stream.Size();
  // Sized first because ReadBuffer writes straight into the vector. The old contents are not
  // restored if reading fails.
  SetSize(size);
  if (size != 0) Stream.ReadBuffer(FData.data(), size);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Stream) { Stream.WriteBuffer(FData.data(), GetSize()); }

void TMemoryStream::LoadFromFile(std::string_view FileName) {
  // Writers are kept out so that the size measured stays true while the bytes are read.
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(std::string_view FileName) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(file);
}

// --- TFileStream ------------------------------------------------------------------

TFileStream::TFileStream(std::string_view FileName, uint16_t Mode) : FFileName(FileName) {
  // Compared whole before any masking: the low byte of fmCreate is zero and would pass for
  // fmOpenRead.
  if (Mode == fmCreate) {
    if (!FFile.Open(FileName, FileAccess::ReadWrite, FileCreation::CreateAlways, FileShare::DenyNone))
      throw EFCreateError("Cannot create file \"" + FFileName + "\". " + ErrorText(GetLastError()));
    return;
  }
  // The low two bits give the access and bits 4 to 7 the sharing: 0x0022 is fmOpenReadWrite with
  // fmShareDenyWrite.
  FileAccess access = (Mode & 3) == fmOpenWrite       ? FileAccess::Write
                      : (Mode & 3) == fmOpenReadWrite ? FileAccess::ReadWrite
                                                      : FileAccess::Read;
  FileShare share = FileShare::DenyNone;
  switch (Mode & 0xF0) {
    case fmShareExclusive: share = FileShare::DenyAll; break;
    case fmShareDenyWrite: share = FileShare::DenyWrite; break;
    case fmShareDenyRead: share = FileShare::DenyRead; break;
    default: break;
  }
  if (!FFile.Open(FileName, access, FileCreation::OpenExisting, share))
    throw EFOpenError("Cannot open file \"" + FFileName + "\". " + ErrorText(GetLastError()));
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t n = FFile.Read(Buffer, static_cast<size_t>(Count));
  // A failed read looks like the end of the file here; only ReadBuffer raises.
  return n < 0 ? 0 : n;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t n = FFile.Write(Buffer, static_cast<size_t>(Count));
  return n < 0 ? 0 : n;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  SeekOrigin o = Origin == soBeginning ? SeekOrigin::Begin : Origin == soCurrent ? SeekOrigin::Current : SeekOrigin::End;
  int64_t pos = FFile.Seek(Offset, o);
  // A failed seek answers where the file still stands.
  return pos < 0 ? FFile.Position() : pos;
}

int64_t TFileStream::GetSize() { return FFile.Size(); }

void TFileStream::SetSize(int64_t NewSize) {
  if (!FFile.SetSize(NewSize)) throw EWriteError("Stream write error");
  // Shrinking pulls the position back to the new end, as in TMemoryStream.
  if (FFile.Position() > NewSize) FFile.Seek(NewSize, SeekOrigin::Begin);
}

}  // namespace platform
