/*
 * Reads, writes, locks and flushes one database file through a platform handle, reporting failures
 * as false or as exceptions carrying Windows-style error numbers and texts. Most operations that
 * fail get another try after ReopenDatabaseFile has checked or replaced the handle; a flush
 * deliberately does not. An optional WriteGate is consulted before changes and buffer reads, and
 * can cut a write short, skip a flush or make an operation fail. Opened records whether the file
 * counts as open, independently of the state of the handle, which may be replaced underneath it.
 * ChangeCount moves on opens, closes, writes and size changes, sometimes by more than one for a
 * single call.
 */
#include "valdrin/storage/vlddatabasefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

// Judges the platform's last error, so it must be called before anything else overwrites it. Codes
// 32 and 33, the sharing and lock conflicts in VldOSErrorText, are not in the list: a lock refused
// with one of them does not count as critical.
bool IsOSCriticalError() {
  switch (platform::GetLastError()) {
    case 5: case 6: case 29: case 30: case 31: case 53: case 57: case 59: case 64: case 65: case 67:
      return true;
    default:
      return false;
  }
}

// Fixed English texts, so messages do not vary with the system's language. A number outside the
// table still shows, for example 1234 as "System error 1234."
std::string VldOSErrorText(uint32_t error) {
  switch (error) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough storage is available to process this command.";
    case 19: return "The media is write protected.";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 33: return "The process cannot access the file because another process has locked a portion of the file.";
    case 38: return "Reached the end of the file.";
    case 80: return "The file exists.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 131: return "An attempt was made to move the file pointer before the beginning of the file.";
    case 158: return "The segment is already unlocked.";
    case 183: return "Cannot create a file when that file already exists.";
    case 223: return "The file size exceeds the limit allowed and cannot be saved.";
    default: return "System error " + std::to_string(error) + ".";
  }
}

namespace {

// "/data/a.db" gives "/data", "/a.db" gives "/", and a bare "a.db" gives ".", the current
// directory. The root needs its own case because cutting at slash 0 would leave an empty string.
std::string DirectoryOf(const std::string& linuxPath) {
  const size_t slash = linuxPath.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : linuxPath.substr(0, slash);
}

[[noreturn]] void ThrowFlushFailed(const std::string& name, uint32_t error) {
  throw EVldException(err::FileFlushFailed, "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                      {name, int64_t{error}, VldOSErrorText(error)});
}

// A Linux path goes to stat as it stands; other names are left to the platform layer, as OpenNamed
// does when it opens them.
bool Exists(const std::string& name, bool linuxPath) {
  struct stat st {};
  return linuxPath ? ::stat(name.c_str(), &st) == 0 : platform::FileExists(name);
}

// The default covers smShareDenyNone; OpenFile turns unknown modes away before they get here.
platform::FileShare ShareFor(TVldShareMode mode) {
  switch (mode) {
    case smExclusive: return platform::FileShare::DenyAll;
    case smShareDenyWrite: return platform::FileShare::DenyWrite;
    default: return platform::FileShare::DenyNone;
  }
}

}  // namespace

// On Linux, flushing a file does not guarantee that its directory entry is on disk, so a newly
// created or renamed file needs this as well.
void VldFlushDirectoryOf(const std::string& linuxPath) {
  const std::string directory = DirectoryOf(linuxPath);
  int fd = -1;
  // A signal can interrupt the open, which is then simply repeated.
  do fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowFlushFailed(directory, platform::SetLastErrorFromErrno());
  // EINVAL: a file system that keeps no directory order to flush.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  // Taken before close, which may overwrite errno.
  const uint32_t error = ok ? 0 : platform::SetLastErrorFromErrno();
  ::close(fd);
  if (!ok) ThrowFlushFailed(directory, error);
}

TVldDatabaseFile::TVldDatabaseFile() = default;

// Closes the handle directly because CloseFile can throw, and an exception leaving a destructor
// ends the process. It asks the handle and not Opened, since a failed CloseFile or a failed reopen
// leaves the two disagreeing.
TVldDatabaseFile::~TVldDatabaseFile() {
  if (Handle.IsOpen()) Handle.Close();
}

// Looks at Opened only. A file whose handle has broken passes, so that the operation can go on to
// ReopenDatabaseFile.
void TVldDatabaseFile::CheckOpened(const char* operation) const {
  if (!Opened)
    throw EVldException(err::FileNotOpened, "Cannot perform this operation (%s) on a closed file",
                        {std::string(operation)});
}

void TVldDatabaseFile::CheckClosed(const char* operation) const {
  if (Opened)
    throw EVldException(err::FileAlreadyOpened, "Cannot perform this operation (%s) on a opened file",
                        {std::string(operation)});
}

bool TVldDatabaseFile::OpenNamed(const std::string& fileName, platform::FileAccess access,
                                 platform::FileCreation creation, platform::FileShare share) {
  // Counted before the attempt, so a failed open moves ChangeCount too.
  ++ChangeCount;
  return NameIsLinuxPath ? Handle.OpenLinuxPath(fileName, access, creation, share)
                         : Handle.Open(fileName, access, creation, share);
}

// Stores the gate's error as the platform's last error, so the caller's ordinary failure path
// reports it as if the system had produced it. It has to be asked before the real operation, which
// callers ensure by placing it to the left of &&.
bool TVldDatabaseFile::Refused(TVldFileChange change) {
  if (WriteGate == nullptr) return false;
  const uint32_t error = WriteGate->InjectedError(*this, change);
  if (error == 0) return false;
  platform::SetLastError(error);
  return true;
}

// Uses the stored name and modes and opens existing files only, so a reopen can never create an
// empty file in place of one that has vanished.
bool TVldDatabaseFile::OpenHandle() {
  const platform::FileAccess access =
      AccessMode == amReadOnly ? platform::FileAccess::Read : platform::FileAccess::ReadWrite;
  return OpenNamed(FileName, access, platform::FileCreation::OpenExisting, ShareFor(ShareMode));
}

void TVldDatabaseFile::CreateAndOpenFile(const std::string& fileName) {
  CheckClosed("CreateFile");
  if (fileName.empty()) throw EVldException(err::FileNameBlank, "Cannot create file with blank FileName");
  // The gate hears of the creation before the leftover is deleted; should it throw, the old file
  // is still there.
  if (WriteGate != nullptr) {
    int64_t count = 0;
    WriteGate->BeforeChange(*this, TVldFileChange::Create, 0, count, nullptr);
  }
  if (platform::FileExists(fileName)) {
    // Clearing the read-only attribute first, so that a protected leftover
    // does not block the new database.
    ::chmod(fileName.c_str(), S_IRUSR | S_IWUSR);
    platform::DeleteFile(fileName);
  }
  ++ChangeCount;
  if (!Handle.Open(fileName, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways,
                   platform::FileShare::DenyAll)) {
    const uint32_t error = platform::GetLastError();
    throw EVldException(err::FileCreateFailed, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                        {fileName, int64_t{error}, VldOSErrorText(error)});
  }
  // Name and modes are stored only after the create succeeded. ReopenDatabaseFile later uses them
  // to open the file with the same exclusive sharing.
  FileName = fileName;
  AccessMode = amReadWrite;
  ShareMode = smExclusive;
  Opened = true;
}

void TVldDatabaseFile::OpenFile(const std::string& fileName, TVldAccessMode accessMode, TVldShareMode shareMode) {
  CheckClosed("OpenFile");
  if (accessMode != amReadOnly && accessMode != amReadWrite) {
    throw EVldException(err::FileAccessModeUnknown, "Unknown Access mode: '%d'", {int64_t{accessMode}});
  }
  if (shareMode != smExclusive && shareMode != smShareDenyNone && shareMode != smShareDenyWrite) {
    throw EVldException(err::FileShareModeUnknown, "Unknown Share mode: '%d'", {int64_t{shareMode}});
  }
  // OpenHandle reads these fields, so they are set first. After a failed open they keep the new
  // values while Opened stays false, and another open is allowed.
  FileName = fileName;
  AccessMode = accessMode;
  ShareMode = shareMode;
  if (!OpenHandle()) {
    const uint32_t error = platform::GetLastError();
    throw EVldException(err::FileOpenFailed, "Cannot open file:'%s' Error code: %d. ErrorMessage: %s",
                        {fileName, int64_t{error}, VldOSErrorText(error)});
  }
  Opened = true;
}

// Returns true when the file was made by this call and false when it was already there. Either way
// it is open for reading and writing, shared with everyone.
bool TVldDatabaseFile::OpenOrCreateFile(const std::string& fileName) {
  CheckClosed("OpenFile");
  FileName = fileName;
  AccessMode = amReadWrite;
  ShareMode = smShareDenyNone;
  // Only a missing file is announced to the gate as a creation; opening an existing one changes
  // nothing on disk.
  if (WriteGate != nullptr && !Exists(fileName, NameIsLinuxPath)) {
    int64_t count = 0;
    WriteGate->BeforeChange(*this, TVldFileChange::Create, 0, count, nullptr);
  }
  if (!OpenNamed(fileName, platform::FileAccess::ReadWrite, platform::FileCreation::OpenAlways,
                 platform::FileShare::DenyNone)) {
    const uint32_t error = platform::GetLastError();
    throw EVldException(err::FileCreateFailed, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                        {fileName, int64_t{error}, VldOSErrorText(error)});
  }
  // A successful OpenAlways leaves ERROR_ALREADY_EXISTS as the last error when the file was there.
  // Any platform call placed between the open and this line could overwrite that answer.
  const bool created = platform::GetLastError() != platform::ERROR_ALREADY_EXISTS;
  Opened = true;
  return created;
}

void TVldDatabaseFile::CloseFile() {
  CheckOpened("CloseFile");
  // Cleared before the close, so the file counts as closed even when closing fails and throws.
  Opened = false;
  ++ChangeCount;
  if (!Handle.Close()) {
    const uint32_t error = platform::GetLastError();
    throw EVldException(30365, "Cannot close file:'%s' Error code: %d. ErrorMessage: %s",
                        {FileName, int64_t{error}, VldOSErrorText(error)});
  }
}

// Nested calls share one open file. The count rises only after OpenFile returns, so an open that
// throws leaves it at 0 and the next call tries again.
void TVldDatabaseFile::OpenFileForDesignTime() {
  if (DesignTimeOpenCount == 0) OpenFile(FileName, AccessMode, ShareMode);
  ++DesignTimeOpenCount;
}

void TVldDatabaseFile::CloseFileForDesignTime() {
  // Calls without a matching open are ignored, which keeps the count from going below zero.
  if (DesignTimeOpenCount < 1) return;
  // The last close also checks Opened, because CloseFile may have been called directly in the
  // meantime and would throw on a closed file.
  if (--DesignTimeOpenCount == 0 && Opened) CloseFile();
}

// A handle that can still tell its size is kept, so the caller's second try then runs on the same
// handle. Otherwise the file is closed and opened up to three times with a second between tries,
// blocking the caller for about two seconds before it gives up. Opened is not touched either way.
bool TVldDatabaseFile::ReopenDatabaseFile() {
  if (Handle.IsOpen() && Handle.Size() >= 0) return true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) platform::Sleep(1000);
    ++ChangeCount;
    if (Handle.IsOpen()) Handle.Close();
    if (OpenHandle()) return true;
  }
  return false;
}

// Asks the handle directly and turns a failure into 0, so that building an error message cannot
// itself throw as GetSize would.
int64_t TVldDatabaseFile::SizeForMessage() {
  const int64_t size = Handle.Size();
  return size < 0 ? 0 : size;
}

bool TVldDatabaseFile::InternalSeek(int64_t position) {
  if (Handle.Seek(position, platform::SeekOrigin::Begin) == position) return true;
  if (!ReopenDatabaseFile()) return false;
  // A reopened handle does not carry the wanted position over, so the seek is made again.
  return Handle.Seek(position, platform::SeekOrigin::Begin) == position;
}

// An errorCode of 0 selects the general seek error; WriteBuffer passes its own code so that its
// caller sees the failure as one of writing.
void TVldDatabaseFile::Seek(int32_t errorCode, int64_t position) {
  CheckOpened("Seek");
  if (InternalSeek(position)) return;
  throw EVldException(errorCode == 0 ? 30372 : errorCode,
                      "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d",
                      {position, FileName, Handle.Position(), SizeForMessage()});
}

int64_t TVldDatabaseFile::GetPosition() {
  CheckOpened("GetPosition");
  // The platform handle keeps its own position, which cannot fail; a broken
  // handle shows when the size is asked.
  if (Handle.IsOpen() || ReopenDatabaseFile()) return Handle.Position();
  const uint32_t error = platform::GetLastError();
  throw EVldException(30373, "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s",
                      {FileName, int64_t{error}, VldOSErrorText(error)});
}

int64_t TVldDatabaseFile::GetSize() {
  CheckOpened("GetSize");
  // A negative size is the handle's sign of failure, and only that leads to the reopen.
  int64_t size = Handle.Size();
  if (size < 0 && ReopenDatabaseFile()) size = Handle.Size();
  if (size >= 0) return size;
  const uint32_t error = platform::GetLastError();
  throw EVldException(30371, "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                      {FileName, int64_t{error}, VldOSErrorText(error)});
}

void TVldDatabaseFile::SetSize(int64_t size) {
  CheckOpened("SetSize");
  ++ChangeCount;
  if (WriteGate != nullptr) {
    int64_t count = 0;
    WriteGate->BeforeChange(*this, TVldFileChange::SetSize, size, count, nullptr);
  }
  // A negative size skips both the handle and the reopen, since no new handle would accept it, and
  // is reported below as a negative seek.
  bool ok = size >= 0 && !Refused(TVldFileChange::SetSize) && Handle.SetSize(size);
  if (!ok && size >= 0 && ReopenDatabaseFile()) ok = !Refused(TVldFileChange::SetSize) && Handle.SetSize(size);
  if (ok) {
    // A successful size change leaves the position at the new end of the file.
    Handle.Seek(size, platform::SeekOrigin::Begin);
    return;
  }
  const uint32_t error = size < 0 ? platform::ERROR_NEGATIVE_SEEK : platform::GetLastError();
  throw EVldException(30370, "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s",
                      {FileName, size, int64_t{error}, VldOSErrorText(error)});
}

// A short read is a success. If 4096 bytes are asked for and 904 are read, the remaining 3192 are
// set to zero, so callers cannot tell the end of the file from stored zeros.
bool TVldDatabaseFile::ReadOnce(void* buffer, int64_t count, int64_t position) {
  if (count < 0 || position < 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (Handle.Seek(position, platform::SeekOrigin::Begin) != position) return false;
  const int64_t read = Handle.Read(buffer, static_cast<size_t>(count));
  if (read < 0) return false;
  // Whatever lies beyond the end of the file reads as zeros rather than as
  // whatever the buffer held before.
  if (read < count) std::memset(static_cast<uint8_t*>(buffer) + read, 0, static_cast<size_t>(count - read));
  return true;
}

// Answers false where the overload with an error code throws. A read the gate refuses is not tried
// again.
bool TVldDatabaseFile::ReadBuffer(void* buffer, int64_t count, int64_t position) {
  CheckOpened("ReadBuffer");
  if (WriteGate && !WriteGate->BeforeRead(*this, position, count)) return false;
  if (ReadOnce(buffer, count, position)) return true;
  return ReopenDatabaseFile() && ReadOnce(buffer, count, position);
}

// Fills several equal-sized buffers from one contiguous stretch of the file, at most 64 per system
// call. Unlike ReadOnce it does not pad with zeros: reaching the end of the file answers false,
// possibly with some buffers already filled. No buffers at all is a success, while a size of 0 or
// a negative position with buffers given is a failure.
bool TVldDatabaseFile::ReadBuffers(uint8_t* const* buffers, int32_t parts, int64_t size, int64_t position) {
  CheckOpened("ReadBuffers");
  if (parts <= 0 || size <= 0 || position < 0) return parts == 0;
  const int64_t total = int64_t{parts} * size;
  if (WriteGate && !WriteGate->BeforeRead(*this, position, total)) return false;
  constexpr int32_t kParts = 64;
  int64_t done = 0;
  while (done < total) {
    // The parts not read whole yet, the first of them from where the last
    // call stopped.
    std::array<iovec, kParts> io;
    // With a size of 4096 and 6000 bytes done, first is 1 and skip is 1904: the call resumes with
    // the last 2192 bytes of the second buffer and goes on with the whole third one.
    const int32_t first = static_cast<int32_t>(done / size);
    int32_t used = 0;
    for (int32_t i = first; i < parts && used < kParts; ++i, ++used) {
      const int64_t skip = i == first ? done % size : 0;
      io[static_cast<size_t>(used)] = {buffers[i] + skip, static_cast<size_t>(size - skip)};
    }
    const ssize_t n = ::preadv(Handle.Handle(), io.data(), used, position + done);
    // An interrupted call has read nothing, so the same request is built again.
    if (n < 0 && errno == EINTR) continue;
    // The end of the file, or a failure: the caller reads page by page,
    // which reports what is wrong.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

void TVldDatabaseFile::ReadBuffer(void* buffer, int64_t count, int64_t position, int32_t errorCode) {
  CheckOpened("ReadBuffer");
  uint32_t error = 0;
  const bool refused = WriteGate && !WriteGate->BeforeRead(*this, position, count);
  auto attempt = [&] {
    if (ReadOnce(buffer, count, position)) return true;
    // The answer is not used: whether or not the region is locked, the read is tried again. The
    // probe can itself reopen the handle through LockByte. Count and position are raised to valid
    // values for the probe only.
    IsRegionLocked(count > 0 ? count : 1, position >= 0 ? position : 0);
    if (ReadOnce(buffer, count, position)) return true;
    // Saved at once, because the reopen and the calls that build the message can overwrite the
    // last error. If the reopen fails, the error of the first attempt is the one reported.
    error = platform::GetLastError();
    return false;
  };
  if (!refused && attempt()) return;
  if (!refused && ReopenDatabaseFile() && attempt()) return;
  throw EVldException(errorCode,
                      "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                      "ErrorCode:%d. ErrorMessage: %s",
                      {FileName, position, count, Handle.Position(), SizeForMessage(), int64_t{error},
                       VldOSErrorText(error)});
}

void TVldDatabaseFile::WriteBuffer(const void* buffer, int64_t count, int64_t position, int32_t errorCode) {
  CheckOpened("WriteBuffer");
  // Counted before the write, so ChangeCount moves even when nothing or only part of the buffer
  // reaches the file.
  ++ChangeCount;
  if (WriteGate != nullptr) {
    // Passed in as the full count; the gate may lower it to let through only the beginning of the
    // write.
    int64_t allowed = count;
    WriteGate->BeforeChange(*this, TVldFileChange::Write, position, allowed, buffer);
    if (allowed < count) {
      // A write cut short: its first bytes reach the file, then it fails
      // as a full disk would make it.
      if (allowed > 0 && InternalSeek(position)) Handle.Write(buffer, static_cast<size_t>(allowed));
      throw EVldException(errorCode,
                          "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                          "ErrorCode:%d. ErrorMessage: %s",
                          {FileName, position, count, Handle.Position(), SizeForMessage(), int64_t{112},
                           VldOSErrorText(112)});
    }
  }
  // Each attempt seeks again and writes the whole buffer, so a retry after a partial write
  // overwrites the same bytes. Anything less than count written is a failure. Seek reopens the
  // handle by itself and throws with errorCode when that does not help, in which case the retry
  // below is not reached.
  auto attempt = [&] {
    Seek(errorCode, position);
    return count >= 0 && !Refused(TVldFileChange::Write) && Handle.Write(buffer, static_cast<size_t>(count)) == count;
  };
  if (attempt()) return;
  // Read before the reopen, which has errors of its own; this one is reported when the reopen
  // fails.
  uint32_t error = platform::GetLastError();
  if (ReopenDatabaseFile()) {
    if (attempt()) return;
    error = platform::GetLastError();
  }
  throw EVldException(errorCode,
                      "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                      "ErrorCode:%d. ErrorMessage: %s",
                      {FileName, position, count, Handle.Position(), SizeForMessage(), int64_t{error},
                       VldOSErrorText(error)});
}

void TVldDatabaseFile::WriteBufferInPieces(const void* buffer, int64_t count, int64_t position, int64_t piece,
                                           int32_t errorCode) {
  // The system caches a file in blocks as large as the writes that filled
  // them (up to some MiB), and rewriting one page later costs in proportion
  // to the block it lands in, while reads slow down when the blocks are
  // small or unaligned. Writes cut at aligned boundaries leave blocks of
  // that size, aligned.
  const auto* from = static_cast<const uint8_t*>(buffer);
  const int64_t end = position + count;
  while (position < end) {
    // With a piece of 4096, 8000 bytes at position 1000 are written as 3096 up to 4096, 4096 up to
    // 8192 and 808 up to 9000. A piece of 0 or less writes everything at once.
    const int64_t next = piece > 0 ? std::min(end, (position / piece + 1) * piece) : end;
    WriteBuffer(from, next - position, position, errorCode);
    from += next - position;
    position = next;
  }
}

void TVldDatabaseFile::FlushFileBuffers() {
  CheckOpened("FlushFileBuffers");
  bool make = true;
  if (WriteGate != nullptr) {
    int64_t count = 0;
    // A false answer skips the real flush and still counts as success, unless Refused then
    // supplies an error.
    make = WriteGate->BeforeChange(*this, TVldFileChange::Flush, 0, count, nullptr);
  }
  // No second try after a failure, not even on a reopened handle: the
  // system may have given up the pages it could not write, and a flush of
  // a new handle would then report success for bytes the disk never got.
  // A handle that broke lost its unwritten bytes the same way.
  if (!Refused(TVldFileChange::Flush) && (!make || FlushData())) return;
  ThrowFlushFailed(FileName, platform::GetLastError());
}

bool TVldDatabaseFile::FlushData() {
  if (!Handle.IsOpen()) {
    platform::SetLastError(6);  // the handle is invalid
    return false;
  }
  // The data and what reading it back needs (the size among it), without
  // the file's times: every commit flushes each file it wrote, and a flush
  // that took the times too would cost the file system a journal write of
  // its own each time.
  if (::fdatasync(Handle.Handle()) == 0 || errno == EINVAL) return true;  // EINVAL: a device that keeps nothing
  platform::SetLastErrorFromErrno();
  return false;
}

// Flushes the entry of the file in its directory, taking the directory from the path the handle
// was opened with. As with FlushFileBuffers, a false answer from the gate skips the work without
// an error.
void TVldDatabaseFile::FlushDirectory() {
  CheckOpened("FlushFileBuffers");
  bool make = true;
  if (WriteGate != nullptr) {
    int64_t count = 0;
    make = WriteGate->BeforeChange(*this, TVldFileChange::FlushDirectory, 0, count, nullptr);
  }
  if (Refused(TVldFileChange::FlushDirectory)) ThrowFlushFailed(DirectoryOf(Handle.Path()), platform::GetLastError());
  if (make) VldFlushDirectoryOf(Handle.Path());
}

bool TVldDatabaseFile::LockOnce(int64_t count, int64_t position, bool lock) {
  // A handle opened for reading only cannot hold an exclusive lock on
  // Linux; its shared lock still conflicts with every writer's lock.
  const platform::LockKind kind = AccessMode == amReadOnly ? platform::LockKind::Shared : platform::LockKind::Exclusive;
  const bool ok = lock ? Handle.Lock(position, count, kind) : Handle.Unlock(position, count);
  // Set by the first critical failure and not cleared by a later success here. Unlocking passes
  // through this line as well.
  if (!ok && !CriticalError) CriticalError = IsOSCriticalError();
  return ok;
}

bool TVldDatabaseFile::LockByte(int64_t count, int64_t position) {
  CheckOpened("LockByte");
  if (LockOnce(count, position, true)) return true;
  // One more try on a handle that answers again; a plain conflict stays a
  // conflict, and the caller's retry budget decides what happens next.
  return ReopenDatabaseFile() && LockOnce(count, position, true);
}

// Follows the same path as LockByte, so an unlock that fails can also reopen the handle.
bool TVldDatabaseFile::UnlockByte(int64_t count, int64_t position) {
  CheckOpened("UnlockByte");
  if (LockOnce(count, position, false)) return true;
  return ReopenDatabaseFile() && LockOnce(count, position, false);
}

bool TVldDatabaseFile::IsByteLocked(int64_t position) {
  CheckOpened("IsByteLocked");
  return IsRegionLocked(1, position);
}

// Finds out by taking the lock and giving it straight back, so the region is briefly locked for
// others during the test. Any failure to lock answers true, whether it is a conflict or a broken
// handle.
bool TVldDatabaseFile::IsRegionLocked(int64_t count, int64_t position) {
  CheckOpened("IsRegionLocked");
  if (!LockByte(count, position)) return true;
  UnlockByte(count, position);
  return false;
}

// Looks for the signature directly followed by a 16-bit little-endian header size equal to
// VldDBHeaderSize, which rules out places where the signature's bytes merely happen to occur. The
// position is set only when the answer is true, and the handle's own position is put back on every
// way out.
bool TVldDatabaseFile::FindSignature(int64_t& position) {
  const int64_t remembered = Handle.Position();
  struct RestorePosition {
    platform::File& handle;
    int64_t at;
    ~RestorePosition() { handle.Seek(at, platform::SeekOrigin::Begin); }
  } restore{Handle, remembered};

  constexpr int64_t kChunk = 10000;
  constexpr int64_t kMatch = VldDatabaseSignatureLength + 2;
  // Consecutive chunks overlap by one byte less than a whole match (signature
  // and header size), so a match across a chunk border lies whole in one.
  constexpr int64_t kStep = kChunk - (kMatch - 1);
  auto matchesAt = [](const uint8_t* p) {
    return std::memcmp(p, VldDatabaseSignature, VldDatabaseSignatureLength) == 0 &&
           LoadInt16LE(p + VldDatabaseSignatureLength) == VldDBHeaderSize;
  };

  std::vector<uint8_t> buffer(kChunk);
  // Tries the start of the file first with a small read, which spares a full chunk when the header
  // is where it normally lies.
  const int64_t head = Handle.ReadAt(0, buffer.data(), 92);
  if (head >= kMatch && matchesAt(buffer.data())) {
    position = 0;
    return true;
  }
  const int64_t size = Handle.Size();
  for (int64_t start = 0; size >= 0 && start < size; start += kStep) {
    const int64_t got = Handle.ReadAt(start, buffer.data(), kChunk);
    // Too few bytes are left to hold a whole match, and a negative result from a failed read ends
    // the search here too.
    if (got < kMatch) break;
    for (int64_t i = 0; i + kMatch <= got; ++i) {
      // Comparing the first byte beforehand saves the full comparison at nearly every offset.
      if (buffer[i] == static_cast<uint8_t>(VldDatabaseSignature[0]) && matchesAt(buffer.data() + i)) {
        position = start + i;
        return true;
      }
    }
    // A short chunk was the last one, and it has been searched completely.
    if (got < kChunk) break;
  }
  return false;
}

}  // namespace valdrin
