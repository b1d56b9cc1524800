#pragma once
// A file system in the memory of the process: one tree of directories and
// files shared by every TMrvMemoryFileSystem object, with handles and
// byte-range locks that behave like those of operating-system files.
//
// Lock order: the tree's critical section is the only lock; every operation
// of every memory file system takes it for its whole run.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxblockpool.h"
#include "brenmox/foundation/mrvfilesystem.h"

namespace brenmox {

// The locks held on one file (or through one handle). Ranges are half-open:
// a lock of start to end covers the bytes start .. end - 1.
class TMrvLockTable {
public:
  // Records the lock unless it shares a byte with a held lock and either of
  // the two is exclusive; shared locks never conflict with each other.
  bool AddLock(int64_t start, int64_t end, bool exclusive);
  // Records the lock without checking (the handle's own list).
  void Record(int64_t start, int64_t end, bool exclusive);
  // Frees the first lock with exactly this range and flag; false when there
  // is none.
  bool RemoveLock(int64_t start, int64_t end, bool exclusive);
  bool Conflicts(int64_t start, int64_t end, bool exclusive) const;

  struct TLock {
    int64_t Start = -1;  // -1: a free record
    int64_t End = -1;
    bool Exclusive = false;
  };
  const std::vector<TLock>& Locks() const { return Items; }

private:
  std::vector<TLock> Items;
};

// The bytes of a memory file. Kept in pages that exist only where something
// was written, so that a file may be written at any 64-bit position without
// holding the gap; bytes never written read as zero.
class TMrvMemoryFileContent {
public:
  static constexpr int64_t PageSize = 65536;
  // Positions at or beyond this are refused.
  static constexpr int64_t MaxSize = int64_t{1} << 62;

  int64_t GetSize() const { return Size; }
  // Grows with zeros or cuts.
  void SetSize(int64_t size);
  // The bytes copied: fewer at the end, 0 past it.
  int64_t Read(int64_t position, void* buffer, int64_t count) const;
  // Writes every byte, extending the file. Raises std::bad_alloc when
  // memory runs out.
  void Write(int64_t position, const void* buffer, int64_t count);

private:
  // Pages dropped by files go to the process's pool of file pages for new
  // pages to take. Only the bytes below Filled were written; those at and
  // after it read as zero, so that a new page is not zero-filled before it
  // is written.
  struct TPage {
    TBmxPooledBlock Bytes;
    int64_t Filled = 0;
  };
  std::map<int64_t, TPage> Pages;  // by page number
  int64_t Size = 0;
};

class TMrvMemoryFile {
public:
  TMrvMemoryFileContent Content;
  int32_t OpenCount = 0;
  TMrvLockTable Locks;
};

class TMrvMemoryDirectory;

// One handle's view of a file: the file (owned by its directory, kept alive
// by its open count) and the locks taken through this handle.
class TMrvMemoryFileHdl {
public:
  explicit TMrvMemoryFileHdl(TMrvMemoryFile* file) : File(file) {}
  TMrvMemoryFile* File;
  TMrvLockTable Locks;
};

class TMrvMemoryFileSystem : public TMrvFileSystem {
public:
  TMrvMemoryFileSystem();
  // Closes every handle still open through this object.
  ~TMrvMemoryFileSystem() override;

  int32_t GetPageSize() override { return 8192; }
  void SetPageSize(int32_t) override {}
  void SetLastError(uint32_t error) override { LastError = error; }
  uint32_t GetLastError() override { return LastError; }
  // Fails with 183 when the name exists (as file or directory) and with 3
  // when its directory is missing; else opens the new file.
  int32_t CreateFile(std::string_view name) override;
  // The mode is not used: memory files have no sharing rules.
  int32_t OpenFile(std::string_view name, uint32_t mode) override;
  // -6 for a bad handle; raises platform::Exception for a negative position.
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override;
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override;
  // -6 for a bad handle.
  int64_t GetFileSize(int32_t handle) override;
  // Grows (with zeros) or cuts the file.
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t position) override;
  // Releases every lock taken through the handle.
  void CloseFile(int32_t handle) override;
  // Honours the flag: shared locks of several handles may overlap.
  int32_t LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool UnlockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool CreateDir(std::string_view name) override;
  // Fails with 1002 while the directory holds entries.
  bool RemoveDir(std::string_view name) override;
  bool FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) override;
  bool FindNextFile(TMrvFindFileRec& rec) override;
  void FindFileClose(TMrvFindFileRec& rec) override;
  // Fails with 32 while the file is open, 5 for a directory.
  bool DeleteFile(std::string_view name) override;
  // Moves a file to the new path (directory and name); fails with 183 when
  // the new name exists, 3 when its directory is missing.
  bool RenameFile(std::string_view oldName, std::string_view newName) override;
  // "\" followed by the name.
  std::string ExpandFileName(std::string_view name) override;
  // Creates every missing directory of the path; 183 when a part is a file.
  bool ForcePath(std::string_view path) override;

  // Erases the whole tree of the process. 0, or -1 with the first failure
  // as last error (32 for an open file, which stays); the rest is erased.
  int32_t Clear();
  bool ValidHandle(int32_t handle) const;
  TMrvMemoryFileHdl* GetOpenFile(int32_t handle) const;

  // Tree failure codes that have no Windows number of their own.
  static constexpr int32_t ErrorDirectoryNotEmpty = 1002;

private:
  // The handle object, or nullptr with last error 6.
  TMrvMemoryFileHdl* Handle(int32_t handle);
  // Stores a negative tree code as last error; true for 0 or more.
  bool Result(int32_t code);

  uint32_t LastError = 0;
  std::vector<std::unique_ptr<TMrvMemoryFileHdl>> Handles;  // handle 32 + index
};

}  // namespace brenmox
