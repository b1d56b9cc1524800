#pragma once
// The file system every engine file goes through, and its implementation on
// operating-system files.
//
// The interface works with integer handles and 64-bit positions counted from
// the start of the file; there is no current position, every read and write
// names its own. Failures are answered by result (-1 handle, false, a short
// count) with the reason left in GetLastError, in the Windows numbering of
// platform/lasterror.h; only the operations that say so raise.
//
// Implementations: TMrvOSFileSystem (below), the single-file container's
// client face and TMrvMemoryFileSystem (mrvmemoryfilesystem.h).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/mrvutils.h"
#include "platform/exception.h"

namespace platform {
class File;
}

namespace brenmox {

// Open modes: the access in the low bits plus one sharing value.
inline constexpr uint32_t fmOpenRead = 0x00;
inline constexpr uint32_t fmOpenWrite = 0x01;
inline constexpr uint32_t fmOpenReadWrite = 0x02;
inline constexpr uint32_t fmShareCompat = 0x00;  // refuses sharing, like exclusive
inline constexpr uint32_t fmShareExclusive = 0x10;
inline constexpr uint32_t fmShareDenyWrite = 0x20;
inline constexpr uint32_t fmShareDenyRead = 0x30;
inline constexpr uint32_t fmShareDenyNone = 0x40;

// Attribute bits of directory entries and search masks.
inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faVolumeID = 0x08;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faAnyFile = 0x3F;

// The platform's input/output failure, raised where a file operation cannot
// answer by result.
class EInOutError : public platform::Exception {
public:
  explicit EInOutError(std::string message, int32_t errorCode = 0)
      : platform::Exception(std::move(message)), ErrorCode(errorCode) {}
  int32_t ErrorCode;
};

// The platform's full-path expansion: a relative name is taken against the
// process's current directory, "." and ".." are resolved from the text.
// The result is a Linux path ("/" separated).
std::string mrvExpandFileName(std::string_view name);

enum class TMrvSeekStart { ssBegin, ssEnd, ssCurrent };

struct TMrvOSSearch;  // the listing an operating-system search walks

// The state of one directory search. The first fields describe the entry
// found; the rest lets each file system continue where it stopped. A record
// is owned by its caller and may be copied; FindFileClose frees what the
// search holds.
struct TMrvFindFileRec {
  int32_t Time = 0;  // packed date and time of the entry, local time
  int64_t Size = 0;  // 0 for a directory
  int32_t Attr = 0;  // faDirectory, faReadOnly, faArchive
  std::string Name;
  int32_t ExcludeAttr = 0;
  int32_t FindHandle = 0;
  std::shared_ptr<TMrvOSSearch> OSSearch;

  // Position of the entry in its directory, so that the next search of a
  // container or memory directory starts after it.
  int32_t EntryIndex = -1;
  // The directory object searched (container and memory file systems).
  const void* Directory = nullptr;
  // The search path with its mask.
  std::string Mask;
  // The attribute mask the search was started with, so that the next
  // search asks for the same kinds while Attr tells the entry's own.
  int32_t SearchAttr = 0;
};

// One piece of a gathered write (TMrvFileSystem::FileWriteGather).
struct TMrvWriteSpan {
  const void* Data;
  int32_t Count;
};

class TMrvFileSystem {
public:
  static constexpr int32_t BufferSize = 65535;

  TMrvFileSystem();
  virtual ~TMrvFileSystem();
  TMrvFileSystem(const TMrvFileSystem&) = delete;
  TMrvFileSystem& operator=(const TMrvFileSystem&) = delete;

  // "\" unless the implementation has a base directory of its own.
  virtual std::string GetBaseDirectory();
  // The file system's tile size.
  virtual int32_t GetPageSize() = 0;
  virtual void SetPageSize(int32_t size) = 0;
  virtual void SetLastError(uint32_t error) = 0;
  // Makes the file system usable / stops it; nothing by default.
  virtual void Open();
  virtual void Close();
  virtual uint32_t GetLastError() = 0;

  // Creates or empties a file and opens it for reading and writing without
  // sharing. The handle, or -1.
  virtual int32_t CreateFile(std::string_view name) = 0;
  // Opens an existing file with an open mode (fmOpen* | fmShare*). The
  // handle, or -1.
  virtual int32_t OpenFile(std::string_view name, uint32_t mode) = 0;
  // The bytes read at the position (fewer at the end of the file, 0 past
  // it), or a negative number on failure.
  virtual int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) = 0;
  // The bytes written at the position, or a negative number on failure.
  // Writing past the end extends the file.
  virtual int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) = 0;
  // Writes the pieces' bytes one after the other from the position, as one
  // FileWrite of them joined would: the bytes written, or a negative number
  // on failure. This joins them and makes that one FileWrite, so a file
  // system that only offers FileWrite (or watches it) sees the same write
  // as before; one that can hand the pieces to the system as they are
  // saves the copy.
  virtual int32_t FileWriteGather(int32_t handle, int64_t position, const TMrvWriteSpan* spans,
                                  int32_t spanCount);
  virtual int64_t GetFileSize(int32_t handle) = 0;
  virtual void SetFileSize(int32_t handle, int64_t size) = 0;
  // True when the position is at or past the end of the file.
  virtual bool EndOfFile(int32_t handle, int64_t position) = 0;
  virtual void CloseFile(int32_t handle) = 0;
  // Locks the bytes from `start` up to but not including `end`, without
  // waiting. 1 when the range was locked; 0 with last error 33 when another
  // handle holds a conflicting lock (or this one an overlapping one); 0 or
  // a negative number for a bad handle or an empty range.
  virtual int32_t LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) = 0;
  // Releases a lock taken through this handle with the same range and flag.
  // True when one was released.
  virtual bool UnlockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) = 0;
  virtual bool CreateDir(std::string_view name) = 0;
  // Removes an empty directory.
  virtual bool RemoveDir(std::string_view name) = 0;
  // Starts a search: `path` is a directory and a mask ("\db\*.dat", "*"
  // and "?" ignoring case); `attributes` 0 asks for files, faDirectory for
  // directories (the operating-system search also returns files then),
  // faAnyFile for both. True when an entry was found; the record holds it.
  virtual bool FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) = 0;
  // True when a further entry was found.
  virtual bool FindNextFile(TMrvFindFileRec& rec) = 0;
  virtual void FindFileClose(TMrvFindFileRec& rec) = 0;
  // Fails (32) while the file is open.
  virtual bool DeleteFile(std::string_view name) = 0;
  // Fails when the new name exists.
  virtual bool RenameFile(std::string_view oldName, std::string_view newName) = 0;
  // Deletes the file a handle has open while the handle stays usable, its
  // locks held, until it is closed. Fails with 32 while another handle has
  // the file open, with 2 when its name reaches another file by now. By
  // default fails with 50 (not supported): the caller closes the file and
  // deletes it by name instead, which is enough where deleting refuses an
  // open file in one step.
  virtual bool DeleteOpenFile(int32_t handle);
  // 1 when the name a handle was opened with still reaches the handle's
  // file; 0 when the file was deleted, or the name reaches another file,
  // since the open; -1 when it cannot be told. By default 1: where deleting
  // refuses an open file in one step, an open file keeps its name.
  virtual int32_t IsOpenFileNamed(int32_t handle);
  // Forces what was written through the handle, and the file's size, to
  // the disk. False with the last error when the system reports that it
  // could not: the bytes written since the last flush may then be lost,
  // whatever a later flush says, so the caller fails the change they belong
  // to and never counts a retry as its success. By default true: a file
  // system with no disk below it has nothing to force.
  virtual bool FlushFile(int32_t handle);
  // Forces the entries of the directory that holds the file `name` (files
  // created, renamed or deleted there) to the disk. False with the last
  // error; by default true.
  virtual bool FlushDirectory(std::string_view name);
  // A close answers nothing, yet on some file systems it writes (a
  // container commits what its write phase changed when the last file
  // closes). The error of such a close that failed since the last call,
  // cleared by the call; 0 when none did. A caller whose change ends with
  // closing files asks for it before it reports the change as done. By
  // default 0.
  virtual uint32_t TakeCloseFailure();
  virtual std::string ExpandFileName(std::string_view name) = 0;
  // Makes sure a directory path exists; the base does nothing.
  virtual bool ForcePath(std::string_view path);

  bool DirectoryExists(std::string_view path);
  // A file (no directory) matches the name, as a search of it finds one;
  // "*" and "?" in the name's last part are a mask. By default a search.
  virtual bool FileExists(std::string_view path);
  // Copies one file inside this file system. When the destination is a
  // directory the copy keeps the source's name.
  bool CopyFile(std::string_view source, std::string_view destination);
  // Copies a whole directory tree of another file system into this one.
  // Raises EInOutError when a directory or file cannot be made or a
  // source file cannot be opened or read.
  void CopyFrom(TMrvFileSystem& source, std::string_view sourceDirectory,
                std::string_view destinationDirectory);

  // The scratch buffer of BufferSize bytes. The file system does not use it;
  // an engine stream encrypts a block in it so the caller's buffer stays
  // plain. One stream write at a time.
  uint8_t* GetBuffer() { return Buffer.data(); }

private:
  std::vector<uint8_t> Buffer;
};

// Operating-system files below a base directory. Handles are the system's
// descriptors. Byte-range locks are always exclusive, whatever the flag, and
// conflict between any two handles, also of one process.
class TMrvOSFileSystem : public TMrvFileSystem {
public:
  TMrvOSFileSystem();
  ~TMrvOSFileSystem() override;

  // Names are taken relative to this directory (kept as given; empty means
  // relative to the current directory).
  void SetBaseDirectory(std::string_view path) { BaseDirectory.assign(path); }
  // The name itself when there is no base directory, else the name made
  // absolute against it: a name with a drive or a leading delimiter stays
  // as it is, ".\" is dropped and each leading "..\" climbs one directory.
  std::string MakePath(std::string_view name) const;

  std::string GetBaseDirectory() override;
  int32_t GetPageSize() override { return 8192; }
  void SetPageSize(int32_t) override {}
  void SetLastError(uint32_t error) override;
  uint32_t GetLastError() override;
  int32_t CreateFile(std::string_view name) override;
  int32_t OpenFile(std::string_view name, uint32_t mode) override;
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override;
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override;
  // One positioned gather write of the system. A class derived from this
  // one gets the joined FileWrite instead: it may watch or alter what
  // FileWrite does (the test doubles that stop or fail writes do).
  int32_t FileWriteGather(int32_t handle, int64_t position, const TMrvWriteSpan* spans,
                          int32_t spanCount) override;
  // Raises platform::Exception "Windows cannot determine file size (%d)."
  // when the size cannot be told (a bad handle among others).
  int64_t GetFileSize(int32_t handle) override;
  // Only shrinks: a size at or above the current one leaves the file as it
  // is. Raises EInOutError when the file cannot be cut.
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t position) override;
  void CloseFile(int32_t handle) override;
  int32_t LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool UnlockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool CreateDir(std::string_view name) override;
  bool RemoveDir(std::string_view name) override;
  bool FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) override;
  bool FindNextFile(TMrvFindFileRec& rec) override;
  void FindFileClose(TMrvFindFileRec& rec) override;
  // The answer of the search, mostly from one look-up of the name: a name
  // spelled as on disk, or matching one entry ignoring case, costs no
  // listing of its directory beyond the one the case rules need.
  bool FileExists(std::string_view path) override;
  bool DeleteFile(std::string_view name) override;
  bool RenameFile(std::string_view oldName, std::string_view newName) override;
  // The operating system removes a name in one step but finds who has the
  // file open in another, so an open can fall between the two: a file that
  // others may open is deleted through a handle its deleter still holds
  // (docs/formats/share-mode-locks.md).
  bool DeleteOpenFile(int32_t handle) override;
  int32_t IsOpenFileNamed(int32_t handle) override;
  // fdatasync of the descriptor.
  bool FlushFile(int32_t handle) override;
  // fsync of the directory the name lies in.
  bool FlushDirectory(std::string_view name) override;
  // The full path against the process's current directory; the base
  // directory plays no part.
  std::string ExpandFileName(std::string_view name) override;

private:
  // The open file of a handle, or nullptr (last error 6).
  std::shared_ptr<platform::File> Find(int32_t handle);

  std::string BaseDirectory;
  std::mutex FilesLock;  // guards Files only, never held across a system call
  std::map<int32_t, std::shared_ptr<platform::File>> Files;
};

}  // namespace brenmox
