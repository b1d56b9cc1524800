#pragma once
// Byte streams with 64-bit positions and sizes: the abstract TStream,
// TMemoryStream and TFileStream over the platform's files.
//
// Read and Write move as many bytes as they can and answer the count;
// ReadBuffer and WriteBuffer insist on all of them and raise EReadError /
// EWriteError otherwise. Seek answers the new position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/classes.h"
#include "platform/exception.h"
#include "platform/files.h"

namespace platform {

class EStreamError : public Exception {
public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  // The base seeks to the end and back.
  virtual int64_t GetSize();
  // Streams that cannot change their size ignore it.
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
  int64_t Size() { return GetSize(); }

  // "Stream read error" / "Stream write error" when fewer bytes moved.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes of Source from its position into this stream at
  // this stream's position; Count 0 copies the whole of Source from its
  // beginning. Answers the bytes copied; a source that ends early raises
  // EReadError.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// Bytes in memory. Growing past the end by writing, seeking or SetSize
// fills the gap with zeros.
class TMemoryStream : public TStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  void Clear();
  // The whole of Stream, from its beginning, replaces the contents; the
  // position becomes 0.
  void LoadFromStream(TStream& Stream);
  // The whole contents are written to Stream at its position.
  void SaveToStream(TStream& Stream);
  void LoadFromFile(std::string_view FileName);
  void SaveToFile(std::string_view FileName);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// File modes as the toolkit combines them: fmCreate, or one of the open
// modes plus one share mode.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmCreate = 0xFF00;

// A file opened with the platform's share modes. fmCreate creates or
// empties the file for reading and writing, denying nothing; a failure
// raises EFCreateError, a failed open EFOpenError, each with the file name
// and the system's reason.
class TFileStream : public TStream {
public:
  TFileStream(std::string_view FileName, uint16_t Mode);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return FFileName; }

private:
  File FFile;
  std::string FFileName;
};

}  // namespace platform
