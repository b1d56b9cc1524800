/*
 * Implements the positioned stream twice, over a file system and over a growing memory block. The
 * file stream sends its operations, except those that work by name, through EnsureOpen, which
 * reopens the kept name and mode when an earlier failure dropped the handle. The memory stream
 * works the other way round: a failed read or write closes it, and the error stays until it is
 * opened again. In both, plain and enciphered writes share one path and the caller's buffer is
 * left alone.
 */
#include "brenmox/foundation/bmxstream.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "brenmox/foundation/bmxcrypt.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace brenmox {

namespace {

// The last-error value that marks a refusal as someone else's lock. It decides whether a failure
// keeps the handle and whether Lock waits and tries again.
constexpr uint32_t kLockViolation = 33;
constexpr int64_t kMaxRangeProbe = 1000;

}  // namespace

// ---------------------------------------------------------------------------
// TMrvFileSystemStream

TMrvFileSystemStream::TMrvFileSystemStream(TMrvFileSystem& fileSystem)
    : FileSystem(fileSystem), Random(std::random_device{}()) {}

// Leaves FileName and OpenMode alone, which is what lets EnsureOpen open the same file again.
void TMrvFileSystemStream::DropHandle() {
  if (Handle >= 0) FileSystem.CloseFile(Handle);
  Handle = -1;
}

// Sets the error code only on failure; after a success the callers clear or set it themselves.
bool TMrvFileSystemStream::EnsureOpen() {
  if (Handle >= 0) return true;
  Handle = FileSystem.OpenFile(FileName, OpenMode);
  if (Handle < 0) {
    Handle = -1;
    ErrorCode = errOpen;
    return false;
  }
  return true;
}

int16_t TMrvFileSystemStream::Reset(std::string_view fileName, uint8_t openMode) {
  FileName.assign(fileName);
  OpenMode = openMode;
  // The old handle must go first: EnsureOpen is content with any open handle and would carry on
  // with the previous file.
  DropHandle();
  ErrorCode = errNone;
  return EnsureOpen() ? 0 : int16_t(-errOpen);
}

int16_t TMrvFileSystemStream::Rewrite(std::string_view fileName, uint8_t openMode, TBmxLowFileRights) {
  FileName.assign(fileName);
  OpenMode = openMode;
  DropHandle();
  ErrorCode = errNone;
  const int32_t created = FileSystem.CreateFile(FileName);
  if (created < 0) return Fail(errWrite);
  // The handle from CreateFile is not kept, so that the stream works through one opened with
  // OpenMode.
  FileSystem.CloseFile(created);
  return EnsureOpen() ? 0 : int16_t(-errOpen);
}

// Closing is not final: name and mode stay, so a later read or write opens the file again.
int16_t TMrvFileSystemStream::Close() {
  DropHandle();
  ErrorCode = errNone;
  return 0;
}

int16_t TMrvFileSystemStream::ReadNBytes(int64_t position, int32_t count, void* buffer, bool decipher) {
  if (!EnsureOpen()) return int16_t(-errOpen);
  if (count < 0 || position < 0) return Fail(errRead);
  // A short read at the end of the file must not be taken for a lock
  // conflict left over from an earlier call.
  FileSystem.SetLastError(0);
  // A count of 0 succeeds without asking the file system, even beyond the end of the file.
  const int32_t got = count == 0 ? 0 : FileSystem.FileRead(Handle, position, buffer, count);
  if (got == count) {
    if (decipher && Encryption) Encryption->DecryptBlock(buffer, count);
    ErrorCode = errNone;
    return 0;
  }
  if (FileSystem.GetLastError() == kLockViolation) return Fail(errLockConflict);
  // After any other failure the handle is given up, so the next call starts with a fresh one. A
  // conflict returns before this, because dropping the handle would also lose the locks taken
  // through it.
  DropHandle();
  return Fail(errRead);
}

int16_t TMrvFileSystemStream::WriteNBytes(int64_t position, int32_t count, const void* buffer, bool encipher) {
  if (!EnsureOpen()) return int16_t(-errOpen);
  if (count < 0 || position < 0) return Fail(errWrite);
  const void* source = buffer;
  if (encipher && Encryption && count > 0) {
    // The stream's own buffer, sized to the block: a block of any length is
    // enciphered whole, and no other stream of this file system can touch it.
    try {
      // The buffer only grows and is kept between calls: after a block of 4096 bytes, one of 512
      // uses its first 512 bytes without a new allocation.
      if (Scratch.size() < std::size_t(count)) Scratch.resize(std::size_t(count));
    } catch (const std::bad_alloc&) {
      return Fail(errMemory);
    }
    std::memcpy(Scratch.data(), buffer, std::size_t(count));
    Encryption->EncryptBlock(Scratch.data(), count);
    source = Scratch.data();
  }
  FileSystem.SetLastError(0);
  const int32_t written = count == 0 ? 0 : FileSystem.FileWrite(Handle, position, source, count);
  if (written == count) {
    ErrorCode = errNone;
    return 0;
  }
  if (FileSystem.GetLastError() == kLockViolation) return Fail(errLockConflict);
  DropHandle();
  return Fail(errWrite);
}

// Really writes to the file, despite the name, with the same error codes and handle rules as
// WriteNBytes.
int16_t TMrvFileSystemStream::TestNBytes(int64_t position, int32_t count, const void* buffer) {
  return WriteNBytes(position, count, buffer, false);
}

int64_t TMrvFileSystemStream::Size() {
  if (!EnsureOpen()) return -errOpen;
  int64_t size = -1;
  try {
    size = FileSystem.GetFileSize(Handle);
  } catch (const platform::Exception&) {
    // An exception joins the path of a negative size: the handle is dropped and the answer is -2.
    size = -1;
  }
  if (size < 0) {
    DropHandle();
    return Fail(errRead);
  }
  ErrorCode = errNone;
  return size;
}

// The new size is not compared with the current one here, unlike in the memory stream's Cut. A
// failure keeps the handle.
int16_t TMrvFileSystemStream::Cut(int64_t newSize) {
  if (!EnsureOpen()) return int16_t(-errOpen);
  if (newSize < 0) return Fail(errWrite);
  try {
    FileSystem.SetFileSize(Handle, newSize);
  } catch (const platform::Exception&) {
    return Fail(errWrite);
  }
  ErrorCode = errNone;
  return 0;
}

int16_t TMrvFileSystemStream::Erase() {
  if (!FileSystem.DeleteFile(FileName)) return Fail(errWrite);
  ErrorCode = errNone;
  return 0;
}

int16_t TMrvFileSystemStream::Lock() {
  ErrorCode = errNone;
  // A nested Lock only counts and does not go to the file system, so it cannot wait or fail.
  if (LockCount > 0) {
    ++LockCount;
    return 1;
  }
  if (!EnsureOpen()) return int16_t(-errOpen);
  const bool exclusive = (OpenMode & 3) != 0;
  for (int32_t attempt = 1; attempt <= LockTries; ++attempt) {
    FileSystem.SetLastError(0);
    // The range is given as start and end, with the end not included, so 0 and 1 mean byte 0. A
    // positive answer grants the lock, and 0 with kLockViolation means that another holder is in
    // the way.
    const int32_t answer = FileSystem.LockFile(Handle, 0, 1, exclusive);
    if (answer > 0) {
      ++LockCount;
      return int16_t(answer);
    }
    // Only someone else's lock is worth waiting for; a bad handle or a
    // refused range will not get better by trying again.
    if (answer < 0 || FileSystem.GetLastError() != kLockViolation) return Fail(errLock);
    // No wait follows the last try: 1001 tries have 1000 waits of 100 to 199 ms, so Lock gives up
    // after roughly 100 to 199 seconds.
    if (attempt < LockTries)
      platform::Sleep(LockWaitMs + uint32_t(Random() % LockWaitSpreadMs));
  }
  return Fail(errLockConflict);
}

int16_t TMrvFileSystemStream::Unlock() {
  ErrorCode = errNone;
  if (LockCount <= 0) return 0;
  // Only the outermost Unlock releases: after two Locks the first Unlock takes the count from 2 to
  // 1 and leaves byte 0 locked.
  if (--LockCount > 0) return 0;
  if (Handle < 0) return 0;  // the lock went with the dropped handle
  FileSystem.UnlockFile(Handle, 0, 1, (OpenMode & 3) != 0);
  return 0;
}

// Makes a single attempt without waiting. Range locks are not counted in LockCount, so nesting
// does not apply to them.
bool TMrvFileSystemStream::LockRange(int64_t offset, int64_t length, bool exclusive) {
  if (!EnsureOpen()) return false;
  // The limit is tested by subtraction because offset + length itself could overflow. With a
  // length of 10, the last offset accepted is the largest int64_t minus 10.
  if (offset < 0 || length <= 0 || offset > std::numeric_limits<int64_t>::max() - length) return false;
  return FileSystem.LockFile(Handle, offset, offset + length, exclusive) == 1;
}

bool TMrvFileSystemStream::UnlockRange(int64_t offset, int64_t length, bool exclusive) {
  if (!EnsureOpen()) return false;
  if (offset < 0 || length <= 0 || offset > std::numeric_limits<int64_t>::max() - length) return false;
  return FileSystem.UnlockFile(Handle, offset, offset + length, exclusive);
}

bool TMrvFileSystemStream::IsRangeLocked(int64_t offset, int64_t length) {
  if (!EnsureOpen()) return false;
  // A range of 5000 bytes from 200 is looked at from 200 to 1199 only. A negative length passes
  // through min unchanged and is refused below.
  length = std::min(length, kMaxRangeProbe);
  if (offset < 0 || length <= 0) return false;
  if (dynamic_cast<TMrvOSFileSystem*>(&FileSystem) != nullptr) {
    // Locks are advisory here, so a read inside someone else's range would
    // not fail as the lock files expect; ask the kernel instead. Handles of
    // the operating-system file system are descriptors, and an
    // open-file-description query ignores this handle's own locks.
    struct flock probe {};
    // A write lock conflicts with shared and exclusive locks alike, so the query finds both kinds.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = length;
    if (::fcntl(Handle, F_OFD_GETLK, &probe) != 0) return false;
    // The kernel sets the type to F_UNLCK when nothing stands in the way; otherwise it fills in
    // the lock that does.
    return probe.l_type != F_UNLCK;
  }
  // Other file systems: try to take the range and give it back at once.
  FileSystem.SetLastError(0);
  if (FileSystem.LockFile(Handle, offset, offset + length, true) == 1) {
    FileSystem.UnlockFile(Handle, offset, offset + length, true);
    return false;
  }
  // Only a lock conflict counts as locked; a refusal for another reason answers false.
  return FileSystem.GetLastError() == kLockViolation;
}

// ---------------------------------------------------------------------------
// TBmxMemoryStream

int16_t TBmxMemoryStream::Reset(std::string_view fileName, uint8_t) {
  if (fileName != Name) return Fail(errOpen);
  Position = 0;
  Open = true;
  ErrorCode = errNone;
  return 0;
}

int16_t TBmxMemoryStream::Rewrite(std::string_view fileName, uint8_t, TBmxLowFileRights) {
  // Only the size is reset. Memory keeps its allocation and its old bytes, which is why Write
  // clears gaps.
  StreamSize = 0;
  Position = 0;
  Open = true;
  Name.assign(fileName);
  ErrorCode = errNone;
  return 0;
}

// Content, name and error code stay, so a Reset with the same name can read the data again.
int16_t TBmxMemoryStream::Close() {
  Open = false;
  return 0;
}

int16_t TBmxMemoryStream::ReadNBytes(int64_t position, int32_t count, void* buffer, bool decipher) {
  if (!Open) return int16_t(-errRead);
  // An error set earlier skips the work and closes the stream. The first code is kept: a read
  // after a failed write answers -2 while GetError still tells 3.
  if (ErrorCode == errNone) {
    // Measured against StreamSize, not Memory.size(), since Memory may hold old bytes past the
    // end. With a size of 100 and a count of 20, position 80 passes and 81 fails.
    if (position < 0 || count < 0 || position > int64_t(StreamSize) - count) {
      ErrorCode = errRead;
    } else {
      if (count > 0) std::memcpy(buffer, Memory.data() + position, std::size_t(count));
      if (decipher && Encryption) Encryption->DecryptBlock(buffer, count);
      return 0;
    }
  }
  Open = false;
  return int16_t(-errRead);
}

int16_t TBmxMemoryStream::Write(int64_t position, int32_t count, const void* buffer, bool encipher) {
  if (!Open) return int16_t(-errWrite);
  if (ErrorCode == errNone) {
    // Size and Position are 32-bit, so the end of the block must fit: with a count of 10 the
    // highest position is 2147483637.
    if (position < 0 || count < 0 || position > int64_t(std::numeric_limits<int32_t>::max()) - count) {
      ErrorCode = errWrite;
    } else {
      const std::size_t end = std::size_t(position) + std::size_t(count);
      try {
        if (Memory.size() < end) Memory.resize(end);
      } catch (const std::bad_alloc&) {
        ErrorCode = errMemory;
      }
      if (ErrorCode == errNone) {
        // The block outlives Rewrite; bytes of an earlier content must not
        // reappear in a gap.
        if (position > StreamSize)
          std::fill(Memory.begin() + StreamSize, Memory.begin() + std::ptrdiff_t(position), uint8_t{0});
        uint8_t* target = Memory.data() + position;
        if (count > 0) std::memcpy(target, buffer, std::size_t(count));
        // Enciphers the copy in place, so no scratch buffer is needed.
        if (encipher && Encryption) Encryption->EncryptBlock(target, count);
        Position = int32_t(end);
        // Overwriting in the middle must not shorten the stream: with a size of 100, 10 bytes at
        // 20 set Position to 30 and leave the size at 100.
        StreamSize = std::max(StreamSize, int32_t(end));
        return 0;
      }
    }
  }
  Open = false;
  return int16_t(-errWrite);
}

int16_t TBmxMemoryStream::WriteNBytes(int64_t position, int32_t count, const void* buffer, bool encipher) {
  return Write(position, count, buffer, encipher);
}

int16_t TBmxMemoryStream::TestNBytes(int64_t position, int32_t count, const void* buffer) {
  return Write(position, count, buffer, false);
}

int16_t TBmxMemoryStream::Cut(int64_t newSize) {
  if (newSize >= 0 && newSize <= StreamSize) {
    // The bytes cut off stay in Memory, but reads stop at StreamSize, and a later write beyond it
    // clears the gap first.
    StreamSize = int32_t(newSize);
    return 0;
  }
  return Fail(errWrite);
}

}  // namespace brenmox
