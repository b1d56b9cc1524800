#pragma once
// The operating-system file that holds a database: reads and writes at 64-bit
// positions, size changes, flushing and byte-range locks that never wait.
// Every failure is raised as an EVldException naming the file, the positions
// and the operating system's error number and text. A handle that broke (a
// network share that went away) is replaced by reopening the file, and every
// failing operation is repeated once after a successful reopen.
//
// Byte-range locks belong to the handle: all sessions of a process share the
// locks the process holds. Reopening the file gives up every lock the old
// handle held, so after a reopen a failed lock or unlock is reported as the
// failure it is and the caller decides whether to retry.
//
// The object has no lock of its own; the disk page manager serialises its use.

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

// The signature at the start of every database and the header size stored
// right after it; FindSignature looks for both.
inline constexpr char VldDatabaseSignature[] = "VALDRIN0DATABASE";
inline constexpr int VldDatabaseSignatureLength = 16;
inline constexpr int16_t VldDBHeaderSize = 76;

// Whether the thread's last operating-system error means the handle or the
// way to the file may be gone (access denied, invalid handle, read and write
// faults, general failure, network errors), as opposed to a plain refusal
// such as a lock conflict.
bool IsOSCriticalError();

// Flushes the directory that holds the file at linuxPath (an exact Linux
// path): the entries created, renamed or deleted in it reach the disk.
// 30379 naming the directory when that fails; a file system that cannot
// flush directories is not a failure.
void VldFlushDirectoryOf(const std::string& linuxPath);

// The text of an operating-system error number, for messages.
std::string VldOSErrorText(uint32_t error);

class TVldDatabaseFile;

// What changes a file: a write, a size change, a flush to the disk, and
// deleting a closed file by its name; creating a file (announced once, before
// it is created) and flushing the directory that holds a file (its entries
// reach the disk: a file created or deleted before stays so after a power
// loss).
enum class TVldFileChange : uint8_t { Write, SetSize, Flush, Delete, Create, FlushDirectory };

// A test double's view of a file's changes: each is announced before it is
// made. Throwing stops it, so that the file stays as a process killed just
// before it, or a disk that failed, leaves it; lowering Count lets only the
// first bytes of a write through, after which the write fails as one cut
// short. A double that keeps its own account of what reached the disk
// answers false to a flush, which is then not made. The gate is not owned
// by the file.
class TVldFileWriteGate {
public:
  virtual ~TVldFileWriteGate() = default;
  // Data: the bytes of a write, nil for other changes.
  virtual bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                            const void* Data) = 0;
  // Before each attempt of a write, a size change or a flush (of the file
  // or of its directory), retries included: an operating-system error
  // number other than 0 makes that attempt fail with it, as a failing disk
  // would (also a flush that BeforeChange answered false to).
  virtual uint32_t InjectedError(const TVldDatabaseFile& File, TVldFileChange Change) {
    (void)File;
    (void)Change;
    return 0;
  }
  // Before a read of the file (retries included): false makes it fail as
  // a read the system refused.
  virtual bool BeforeRead(const TVldDatabaseFile& File, int64_t Position, int64_t Count) {
    (void)File;
    (void)Position;
    (void)Count;
    return true;
  }
};

class TVldDatabaseFile {
public:
  TVldDatabaseFile();
  ~TVldDatabaseFile();
  TVldDatabaseFile(const TVldDatabaseFile&) = delete;
  TVldDatabaseFile& operator=(const TVldDatabaseFile&) = delete;

  // Deletes a file of that name (clearing its read-only attribute first) and
  // creates it new, read-write and unshared. 30374 for an empty name, 30361
  // when it cannot be created, 30377 when this object has a file open.
  void CreateAndOpenFile(const std::string& fileName);
  // 30366 / 30367 for an unknown mode (before anything is opened), 30364
  // when the file cannot be opened, 30377 when a file is open already.
  void OpenFile(const std::string& fileName, TVldAccessMode accessMode, TVldShareMode shareMode);
  // Opens a file for reading and writing, shared with every other opener,
  // creating it when it is missing (30361 when that fails, 30364 when it
  // cannot be opened). The result tells whether it was created.
  bool OpenOrCreateFile(const std::string& fileName);
  // 30376 when closed, 30365 when the system refuses.
  void CloseFile();
  // Counted opening for a form designer that keeps no handle between
  // operations: the first call opens, the last matching close closes.
  void OpenFileForDesignTime();
  void CloseFileForDesignTime();

  bool InternalSeek(int64_t position);
  // errorCode 0 means 30372.
  void Seek(int32_t errorCode, int64_t position);
  void SetPosition(int64_t position) { Seek(0, position); }
  int64_t GetPosition();
  int64_t GetSize();
  void SetSize(int64_t size);

  // Whether the system reported success; a short read at the end of the file
  // counts as success and the bytes beyond the end are zero.
  bool ReadBuffer(void* buffer, int64_t count, int64_t position);
  // The same, raising errorCode on failure.
  void ReadBuffer(void* buffer, int64_t count, int64_t position, int32_t errorCode);
  // The bytes from position on into buffers[0 .. parts) in turn, each of
  // size bytes, with one call where the system can: the pages of a span read
  // straight into the page objects that take them. False when any of them
  // cannot be read whole (the end of the file included); the buffers then
  // hold anything.
  bool ReadBuffers(uint8_t* const* buffers, int32_t parts, int64_t size, int64_t position);
  void WriteBuffer(const void* buffer, int64_t count, int64_t position, int32_t errorCode);
  // The same bytes in writes cut at the multiples of `piece` in the file
  // (see WriteBufferInPieces in the .cpp for why).
  void WriteBufferInPieces(const void* buffer, int64_t count, int64_t position, int64_t piece, int32_t errorCode);
  // The file's data on the disk, or 30379. A failed flush is never tried
  // again, on this handle or a new one: the system may have dropped the
  // pages it could not write, and a second flush would report success for
  // bytes that never reached the disk.
  void FlushFileBuffers();
  // The entries of the directory that holds the open file (its creation,
  // a deletion or rename beside it) on the disk, or 30379 naming the
  // directory.
  void FlushDirectory();

  // Byte-range locks without waiting: exclusive, or shared on a handle open
  // for reading only. True only when the lock or unlock really happened.
  bool LockByte(int64_t count, int64_t position);
  bool UnlockByte(int64_t count, int64_t position);
  // Whether any handle, this one included, holds a lock on the byte (or
  // anywhere in the region). Leaves no lock behind.
  bool IsByteLocked(int64_t position);
  bool IsRegionLocked(int64_t count, int64_t position);

  // When the handle no longer answers a size query, closes it and opens the
  // file again: up to three attempts, 1,000 ms apart (through the platform
  // clock). The result is whether the handle is valid.
  bool ReopenDatabaseFile();
  // The offset at which a database starts inside the file: 0 when the file
  // starts with the signature, else the first place where the signature and
  // the header size 76 are found. The file position is left unchanged.
  bool FindSignature(int64_t& position);

  const std::string& GetFileName() const { return FileName; }
  bool GetOpened() const { return Opened; }
  TVldAccessMode GetAccessMode() const { return AccessMode; }
  TVldShareMode GetShareMode() const { return ShareMode; }
  bool GetCriticalError() const { return CriticalError; }
  int32_t GetDesignTimeOpenCount() const { return DesignTimeOpenCount; }
  // Kept for callers that ask; the platform layer chooses its own caching.
  uint32_t GetFlagsAndAttributes() const { return FlagsAndAttributes; }
  // The handle, for tests that must break it.
  platform::File& GetHandle() { return Handle; }
  void SetWriteGate(TVldFileWriteGate* gate) { WriteGate = gate; }
  TVldFileWriteGate* GetWriteGate() const { return WriteGate; }
  // For a file whose name was built from an already resolved Linux path
  // (a database's journal): opens skip the name mapping and case lookup,
  // which would read every directory of the path again on each open.
  void SetNameIsLinuxPath(bool exact) { NameIsLinuxPath = exact; }
  // Counts every write and size change tried through this object, and every
  // opening and closing of its handle, failed ones included: bytes read while
  // the count stayed the same are still the file's bytes, as long as no other
  // process writes the file.
  uint64_t GetChangeCount() const { return ChangeCount; }

private:
  bool OpenNamed(const std::string& fileName, platform::FileAccess access, platform::FileCreation creation,
                 platform::FileShare share);
  void CheckOpened(const char* operation) const;
  void CheckClosed(const char* operation) const;
  bool OpenHandle();
  // fdatasync of the handle; false with the last error.
  bool FlushData();
  // The gate's injected failure of an attempt: true, with the error set.
  bool Refused(TVldFileChange change);
  bool ReadOnce(void* buffer, int64_t count, int64_t position);
  bool LockOnce(int64_t count, int64_t position, bool lock);
  int64_t SizeForMessage();

  std::string FileName;
  TVldAccessMode AccessMode = amReadWrite;
  TVldShareMode ShareMode = smExclusive;
  uint32_t FlagsAndAttributes = 0x08000080;  // sequential scan, normal
  platform::File Handle;
  bool Opened = false;
  int32_t DesignTimeOpenCount = 0;
  bool CriticalError = false;
  TVldFileWriteGate* WriteGate = nullptr;
  bool NameIsLinuxPath = false;
  uint64_t ChangeCount = 0;
};

}  // namespace valdrin
