#pragma once
// Files as the system expects them of Windows: handles with access and share
// modes, 64-bit positions, byte-range locks that conflict between any two
// handles (also two of one process), and the name operations around them.
//
// Nothing here throws: a failed call returns false or -1 and sets the
// per-thread last error (platform/lasterror.h) to the Windows number, so the
// caller decides what a failure means. Names are system paths
// (platform/paths.h): both separators, drive letters, found ignoring case.
// Every call refuses a name that would reach another file than it spells
// (see MapName): one holding a NUL byte with ERROR_INVALID_NAME (123), one
// whose Linux path is PATH_MAX bytes or longer with
// ERROR_FILENAME_EXCED_RANGE (206). A name that matches two case twins and
// neither exactly creates nothing: CreateNew fails with 80, the other
// creations with 2 (3 when the twins are directories on the way).
//
// Share modes and the lock sentinels are laid out in
// docs/formats/share-mode-locks.md. Byte ranges at or beyond 2^62 are
// reserved for them and cannot be locked by callers.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class FileAccess : uint8_t { Read, Write, ReadWrite };

// What happens when the file exists or not, as CreateFile's dispositions:
// CreateNew fails with 80 when it exists; CreateAlways empties an existing
// file (after the share check, so a refused open destroys nothing);
// OpenExisting fails with 2 or 3 when it is missing; OpenAlways creates it
// when missing. CreateAlways and OpenAlways leave ERROR_ALREADY_EXISTS (183)
// as the last error when the file was there, else 0.
enum class FileCreation : uint8_t { CreateNew, CreateAlways, OpenExisting, OpenAlways };

// What other handles may do while this one is open.
enum class FileShare : uint8_t { DenyNone, DenyRead, DenyWrite, DenyAll };

enum class LockKind : uint8_t { Shared, Exclusive };

enum class SeekOrigin : uint8_t { Begin, Current, End };

// First byte of the range reserved for the share-mode sentinels.
inline constexpr int64_t kShareSentinelBase = int64_t{1} << 62;

// An open file. Movable, not copyable; closing (or destroying) it releases
// its locks and its share mode. One handle may be used from several threads
// for ReadAt/WriteAt and locks; Read/Write/Seek share one position and need
// the caller's own serialisation, as on Windows.
class File {
public:
  File() noexcept;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens or creates systemPath. Fails with 32 when the share modes of this
  // and another open handle (of any process) conflict, with 5 for a
  // directory. A file the user may write but not read is still checked
  // against the share modes of others, though its handle cannot announce
  // its own (docs/formats/share-mode-locks.md). A handle that was open is
  // closed first.
  bool Open(std::string_view systemPath, FileAccess access, FileCreation creation,
            FileShare share = FileShare::DenyNone);
  // Open for a Linux path that is already the file's exact name (one built
  // from a resolved path): no mapping and no case lookup, so no directory
  // is read. Refuses an empty name (3), one holding a NUL byte (123) and
  // one of PATH_MAX bytes or more (206); otherwise behaves as Open.
  bool OpenLinuxPath(std::string_view linuxPath, FileAccess access, FileCreation creation,
                     FileShare share = FileShare::DenyNone);
  // Closes the handle; false with 6 when it was not open.
  bool Close();

  // Whether the name the handle was opened with still reaches the handle's
  // file: 1 yes; 0 when the name was removed, or now reaches another file,
  // since the open; -1 with the last error when it cannot be told. An opener
  // of a file that others may delete asks this once it holds whatever the
  // deleter holds while deleting.
  int IsStillNamed();
  // Removes the name the handle was opened with while the handle stays open
  // with its locks, until it is closed: a holder deletes the file without
  // first letting go of the lock that keeps others waiting. False with 32
  // when another handle (of this or any process) has the file open, with 2
  // when the name no longer reaches this file; nothing changes then.
  bool RemoveName();

  bool IsOpen() const noexcept { return Fd > 0; }
  // The descriptor (never 0 or negative while open), for calls this class
  // does not offer. Do not close it or lock through it.
  int Handle() const noexcept { return Fd; }
  // The Linux path the handle was opened with (case resolved).
  const std::string& Path() const noexcept { return OpenPath; }
  FileAccess Access() const noexcept { return Mode; }

  // Positioned transfers that leave Position alone. ReadAt returns the
  // bytes read (fewer only at the end of the file), WriteAt the bytes
  // written (all of them); -1 and the last error on failure (112 when the
  // disk is full; a failed write may have written part of the data).
  int64_t ReadAt(int64_t offset, void* buffer, size_t count);
  int64_t WriteAt(int64_t offset, const void* buffer, size_t count);
  // One piece of a gathered write.
  struct Span {
    const void* Data;
    size_t Size;
  };
  // WriteAt of the pieces' bytes one after the other from `offset`, in one
  // system call where it takes them all, without joining them in a buffer
  // first. The bytes written (all of them), or -1 as WriteAt.
  int64_t WriteAtGather(int64_t offset, const Span* spans, size_t spanCount);

  // Transfers at Position, which they advance.
  int64_t Read(void* buffer, size_t count);
  int64_t Write(const void* buffer, size_t count);
  // The new position, or -1 (131 when it would be negative). Seeking beyond
  // the end is allowed; a write there extends the file.
  int64_t Seek(int64_t offset, SeekOrigin origin);
  int64_t Position() const noexcept { return Pos; }

  // Size in bytes, or -1.
  int64_t Size();
  // Cuts or extends (with zeros) the file. The position is left alone.
  bool SetSize(int64_t size);
  // Writes the file's data and size through to the disk.
  bool Flush();
  // Reads through this handle stop touching the file's access time, which
  // otherwise costs a clock read per read and an inode update after every
  // write. For files private to the process (scratch files), which nobody
  // judges by their last use. Only the file's owner may; false with the
  // last error otherwise, and nothing changes.
  bool StopAccessTimeUpdates();

  // Locks [offset, offset+length) without waiting: false with 33 when
  // another handle holds a conflicting lock, or when this handle already
  // holds a lock overlapping the range (locks are not re-entrant). Length
  // must be positive and the range must end at or below
  // kShareSentinelBase (else 87). An exclusive lock needs a handle whose
  // descriptor could be opened for writing (else 5).
  bool Lock(int64_t offset, int64_t length, LockKind kind = LockKind::Exclusive);
  // Releases a lock taken by this handle with exactly this offset and
  // length; false with ERROR_NOT_LOCKED (158) when there is none.
  bool Unlock(int64_t offset, int64_t length);
  // Whether another handle (of this or any process) holds a lock in the
  // range that conflicts with a lock of `kind`: for Exclusive any lock, for
  // Shared only exclusive ones. Since locks are advisory, code that must
  // not read or write inside someone else's locked range asks this first.
  // False with the last error set when the question cannot be answered.
  bool IsRangeLockedByOther(int64_t offset, int64_t length, LockKind kind = LockKind::Exclusive);

private:
  struct LockRegistry;
  friend File CreateTempFile(std::string_view, std::string_view, bool);

  // Takes over an open descriptor: checks it is a file, takes the share
  // mode, records it. Closes fd and returns false on failure.
  bool Adopt(int fd, std::string path, FileAccess access, FileShare share);
  // Open's work once the Linux path is known.
  bool OpenMapped(const std::string& path, FileAccess access, FileCreation creation, FileShare share);
  void Reset() noexcept;

  int Fd = -1;
  int64_t Pos = 0;
  FileAccess Mode = FileAccess::Read;
  bool CanLockExclusive = false;
  std::string OpenPath;
  std::unique_ptr<LockRegistry> Locks;
};

// A file or directory entry found by FindFiles.
struct FindData {
  std::string Name;
  int64_t Size = 0;
  bool IsDirectory = false;
  bool IsReadOnly = false;
  int64_t ModifiedSeconds = 0;      // since 1970-01-01 UTC
  int32_t ModifiedNanoseconds = 0;
};

// The entries of a directory whose names match the mask of `systemPattern`
// ("C:\data\*.db"; see MatchesMask), in name order ignoring case, without
// "." and "..". False with 2 when nothing matches, 3 when the directory is
// missing.
bool FindFiles(std::string_view systemPattern, std::vector<FindData>& found);

// A regular (or other non-directory) file exists at the name.
bool FileExists(std::string_view systemPath);
bool DirectoryExists(std::string_view systemPath);

// Removes a file. False with 32 while any handle has it open, and when the
// caller cannot open the file at all to ask; 5 for a directory, 2/3 when
// missing.
bool DeleteFile(std::string_view systemPath);
// Renames or moves a file or directory. False with 32 while any handle has
// the file open (or the caller cannot open it to ask), with 183 when the new
// name exists (another file, or two case twins; changing only the case of a
// name is allowed), 17 across file systems.
bool RenameFile(std::string_view oldSystemPath, std::string_view newSystemPath);
// Puts the file `replacement` in the place of `target` in one step, so that
// a process killed at any instant leaves under the target's name either the
// old file or the whole new one: the replacement's data goes through to the
// disk first, the directory after the rename. The target need not exist.
// False with 32 while any handle has either file open, 2 when the
// replacement is missing, 5 when either is a directory, 17 across file
// systems; nothing changes then.
bool ReplaceFile(std::string_view replacementSystemPath, std::string_view targetSystemPath);
// Creates one directory: 183 when it exists, 3 when its parent is missing.
bool CreateDir(std::string_view systemPath);
// Creates a directory with every missing parent; true when it exists after.
// 183 when something that is not a directory stands on the way.
bool ForceDirectories(std::string_view systemPath);
// Removes an empty directory: 145 when not empty.
bool RemoveDir(std::string_view systemPath);

// Bytes available to this user on the file system holding the directory,
// or -1.
int64_t DiskFree(std::string_view systemDirectory);

// Whether the directory lies on removable media, from the block device's
// "removable" flag. Best effort: false whenever it cannot be told.
bool IsRemovableMedia(std::string_view systemDirectory);
// The same for a block device number, reading the device tree under sysRoot
// (normally "/sys").
bool IsRemovableBlockDevice(dev_t device, std::string_view sysRoot = "/sys");

}  // namespace platform
