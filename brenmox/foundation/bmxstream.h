#pragma once
// The engine's positioned byte stream: a file (or a memory block) opened by
// name, read and written in blocks at 64-bit positions, optionally
// enciphered block by block, cut, erased and locked as a whole or in byte
// ranges. The lock files and redo logs work through it.
//
// Nothing here raises. An operation answers 0 for success or the negated
// error code; the code also stays readable through GetError:
//   0 none; 1 the file could not be opened (memory stream: the name did not
//   match); 2 a read failed or reached beyond the end; 3 a create, write,
//   size change or delete failed; 6 a lock failed; 9 a lock conflict, or the
//   wait for a lock ran out; 99 memory exhausted.
//
// A stream is used by one thread at a time. Streams over one file system
// share nothing but the file system itself, so different threads may use
// different streams.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

class TBmxEncryption;
class TMrvFileSystem;

enum TBmxLowFileRight : uint8_t {
  lfrReadUser, lfrWriteUser, lfrReadGroup, lfrWriteGroup, lfrReadOthers, lfrWriteOthers
};
// A set of TBmxLowFileRight, bit n for right n. No stream consults it.
using TBmxLowFileRights = uint8_t;

class TBmxStream : public TObject {
public:
  static constexpr int16_t errNone = 0;
  static constexpr int16_t errOpen = 1;
  static constexpr int16_t errRead = 2;
  static constexpr int16_t errWrite = 3;
  static constexpr int16_t errLock = 6;
  static constexpr int16_t errLockConflict = 9;
  static constexpr int16_t errMemory = 99;

  virtual int16_t Reset(std::string_view fileName, uint8_t openMode) = 0;
  virtual int16_t Rewrite(std::string_view fileName, uint8_t openMode, TBmxLowFileRights rights) = 0;
  virtual int16_t Close() = 0;
  // `count` bytes at `position` into `buffer`, deciphered when asked and an
  // encryption is set. A block is enciphered as one piece, so a block must
  // be read back with the position and count it was written with.
  virtual int16_t ReadNBytes(int64_t position, int32_t count, void* buffer, bool decipher) = 0;
  // Writes `count` bytes, enciphered when asked and an encryption is set;
  // the caller's buffer is never changed.
  virtual int16_t WriteNBytes(int64_t position, int32_t count, const void* buffer, bool encipher) = 0;
  // WriteNBytes without enciphering.
  virtual int16_t TestNBytes(int64_t position, int32_t count, const void* buffer) = 0;
  // The size, or the negated error code.
  virtual int64_t Size() = 0;
  virtual int16_t Cut(int64_t newSize) = 0;
  virtual int16_t Erase() = 0;
  // Locks the stream as a whole (byte 0), nesting: 1 when the lock is held
  // (taken now or already held by this stream), else negative.
  virtual int16_t Lock() = 0;
  virtual int16_t Unlock() = 0;
  virtual bool LockRange(int64_t offset, int64_t length, bool exclusive) = 0;
  virtual bool UnlockRange(int64_t offset, int64_t length, bool exclusive) = 0;
  // Whether another handle holds a lock on some byte of the range (at most
  // its first 1000 bytes are looked at).
  virtual bool IsRangeLocked(int64_t offset, int64_t length) = 0;

  // The encryption used when a read or write asks for it; not owned.
  void SetEncryption(TBmxEncryption* encryption) { Encryption = encryption; }
  TBmxEncryption* GetEncryption() const { return Encryption; }
  int16_t GetError() const { return ErrorCode; }

protected:
  // Sets the code and answers its negation.
  int16_t Fail(int16_t code) {
    ErrorCode = code;
    return int16_t(-code);
  }

  int16_t ErrorCode = errNone;
  TBmxEncryption* Encryption = nullptr;
};

// A stream on a file of any file system.
class TMrvFileSystemStream : public TBmxStream {
public:
  // How often Lock tries before it gives up, and its wait between tries
  // (a random extra of 0 to LockWaitSpreadMs - 1 ms spreads competitors).
  static constexpr int32_t LockTries = 1001;
  static constexpr uint32_t LockWaitMs = 100;
  static constexpr uint32_t LockWaitSpreadMs = 100;

  // Keeps the file system (not owned). Closed.
  explicit TMrvFileSystemStream(TMrvFileSystem& fileSystem);
  // Does not close the file: owners Close first.
  ~TMrvFileSystemStream() override = default;

  // Keeps name and mode (an fmOpen* | fmShare* value), then opens the file,
  // closing a handle that was open.
  int16_t Reset(std::string_view fileName, uint8_t openMode) override;
  // Keeps name and mode, creates (or empties) the file, then opens it with
  // the mode.
  int16_t Rewrite(std::string_view fileName, uint8_t openMode, TBmxLowFileRights rights) override;
  int16_t Close() override;
  // The operations below reopen the file by its kept name and mode first
  // when the handle was dropped, so a stream recovers by itself after a
  // failed read or write. A lock conflict keeps the handle.
  int16_t ReadNBytes(int64_t position, int32_t count, void* buffer, bool decipher) override;
  int16_t WriteNBytes(int64_t position, int32_t count, const void* buffer, bool encipher) override;
  int16_t TestNBytes(int64_t position, int32_t count, const void* buffer) override;
  int64_t Size() override;
  int16_t Cut(int64_t newSize) override;
  // Deletes the file by name (fails while a handle, also this one, has it
  // open).
  int16_t Erase() override;
  // Byte 0, exclusively when the open mode has write access, shared
  // otherwise. While another handle holds it, waits through the process's
  // clock and tries again, LockTries times in all, then answers -9. Other
  // failures answer -6 at once. A failed Lock leaves the nesting as it was.
  int16_t Lock() override;
  // Releases byte 0 when the nesting drops to 0. Without a matching Lock it
  // does nothing.
  int16_t Unlock() override;
  bool LockRange(int64_t offset, int64_t length, bool exclusive) override;
  bool UnlockRange(int64_t offset, int64_t length, bool exclusive) override;
  bool IsRangeLocked(int64_t offset, int64_t length) override;

  bool IsOpen() const { return Handle >= 0; }
  int32_t GetHandle() const { return Handle; }
  const std::string& GetFileName() const { return FileName; }
  int32_t GetLockCount() const { return LockCount; }

private:
  bool EnsureOpen();
  void DropHandle();

  TMrvFileSystem& FileSystem;
  int32_t Handle = -1;
  std::string FileName;
  uint8_t OpenMode = 0;
  int32_t LockCount = 0;
  // Enciphered writes are prepared here, never in the caller's buffer and
  // never in a buffer another stream could be using at the same time.
  std::vector<uint8_t> Scratch;
  std::minstd_rand Random;
};

// The reading and writing part of a stream, in memory. The lock operations
// are not available: they answer -6 (false) and change nothing.
class TBmxMemoryStream : public TBmxStream {
public:
  TBmxMemoryStream() = default;

  // Opens when the name equals the one of the last Rewrite, byte for byte.
  int16_t Reset(std::string_view fileName, uint8_t openMode) override;
  // Empties the stream under a new name and opens it.
  int16_t Rewrite(std::string_view fileName, uint8_t openMode, TBmxLowFileRights rights) override;
  int16_t Close() override;
  // An error, once set, stays until the next successful Reset or Rewrite;
  // any failing read or write closes the stream.
  int16_t ReadNBytes(int64_t position, int32_t count, void* buffer, bool decipher) override;
  // Writing past the end grows the stream; a gap before the position reads
  // as zeros.
  int16_t WriteNBytes(int64_t position, int32_t count, const void* buffer, bool encipher) override;
  int16_t TestNBytes(int64_t position, int32_t count, const void* buffer) override;
  int64_t Size() override { return StreamSize; }
  // Shrinks the stream; cutting to the current size changes nothing; any
  // larger size fails with error 3.
  int16_t Cut(int64_t newSize) override;
  int16_t Erase() override { return Close(); }
  int16_t Lock() override { return -errLock; }
  int16_t Unlock() override { return -errLock; }
  bool LockRange(int64_t, int64_t, bool) override { return false; }
  bool UnlockRange(int64_t, int64_t, bool) override { return false; }
  bool IsRangeLocked(int64_t, int64_t) override { return false; }

  bool IsOpen() const { return Open; }
  // The end of the last write.
  int32_t GetPosition() const { return Position; }
  const std::string& GetName() const { return Name; }
  const uint8_t* GetMemory() const { return Memory.data(); }

private:
  int16_t Write(int64_t position, int32_t count, const void* buffer, bool encipher);

  int32_t StreamSize = 0;
  std::vector<uint8_t> Memory;
  int32_t Position = 0;
  bool Open = false;
  std::string Name;
};

}  // namespace brenmox
