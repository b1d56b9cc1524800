#pragma once
// The stream classes the ZIP layers work on: an abstract byte stream with a
// position, a file stream over the platform's volume service (so a spanned
// archive follows the disk in the drive), and a memory stream.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/volume.h"

namespace stashwell {

// Open modes in the system's numbering.
inline constexpr uint16_t fmCreate = 0xFFFF;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

class TSwStream {
public:
  virtual ~TSwStream() = default;
  // Bytes read, at most Count; 0 at the end.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Bytes written; fewer than Count is a write error.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, int Origin) = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  virtual bool IsFileStream() const { return false; }

  int64_t GetPosition() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soFromBeginning); }
  virtual int64_t GetSize();
  // Read or write exactly Count bytes, else EReadError / EWriteError (whose
  // message names a file stream's file and the system's reason).
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Copies Count bytes from Source (all of it from its start when 0).
  int64_t CopyFrom(TSwStream& Source, int64_t Count);
};

class TSwFileStream : public TSwStream {
public:
  // EFCreateError / EFOpenError when the file cannot be created or opened.
  TSwFileStream(const std::string& FileName, uint16_t Mode);
  // Opens LinuxPath exactly as it stands (no drive mapping, no search for
  // the name in another case); FileName is the name errors give.
  TSwFileStream(const std::string& FileName, uint16_t Mode, const std::string& LinuxPath);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;
  bool IsFileStream() const override { return true; }
  const std::string& FileName() const { return FFileName; }
  uint16_t Mode() const { return FMode; }
  // The Windows error number of the last failed call, and the system's
  // own (errno) where it was seen, which tells more ("Input/output error"
  // where the Windows number only says "general failure").
  uint32_t LastError() const { return FLastError; }
  int LastErrno() const { return FLastErrno; }
  // "Cannot write "<file>": <the system's reason>", for the last failure.
  std::string WriteErrorText() const;

private:
  std::string FFileName;
  uint16_t FMode;
  std::unique_ptr<platform::VolumeFile> FFile;
  uint32_t FLastError = 0;
  int FLastErrno = 0;
  // A file opened (not created) is read ahead in large pieces: a restore
  // reads each entry's header, name and data in small reads one after the
  // other, one system call apiece without it. A write or a change of size
  // drops what was read ahead. FPosition is then the stream's own
  // position; the file's is wherever the last read or write left it.
  bool FReadAhead = false;
  int64_t FPosition = 0;
  std::vector<uint8_t> FAhead;
  int64_t FAheadStart = 0;
  size_t FAheadLength = 0;
};

class TSwMemoryStream : public TSwStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  void SetSize(int64_t NewSize) override;
  void LoadFromStream(TSwStream& Source);
  const std::vector<uint8_t>& Data() const { return FData; }
  std::vector<uint8_t>& Data() { return FData; }

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

}  // namespace stashwell
