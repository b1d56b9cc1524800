#pragma once
// A memory file system that records what reaches "the disk": every write,
// size change and flush of each file, and every create, rename and delete
// of each directory. From that record it builds the files a power loss at
// this moment may leave behind: each file as of its last flush, plus any
// subset of the 512-byte sectors written after it, at its flushed size or
// any size it had since; each directory as of its last flush, plus a prefix
// of the creates, renames and deletes made in it since.
//
// It also plays a process that dies (DieAt: from that change on nothing
// more happens and every call fails) and a disk that fails (flushes or
// writes that fail once or for good, with a chosen error).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"

namespace brenmox::testing {

class TPowerLossFileSystem : public TMrvMemoryFileSystem {
public:
  static constexpr int64_t SectorSize = 512;

  TPowerLossFileSystem() = default;
  ~TPowerLossFileSystem() override;

  // Changes counted so far: writes, size changes, creates, renames,
  // deletes and flushes (also those that failed by injection).
  int64_t Changes = 0;
  // The change at which the process dies (-1: never). It does not happen,
  // and from then on every change fails and nothing is recorded.
  int64_t DieAt = -1;
  bool Dead = false;
  // The flush call (file or directory, counted from 0) that fails (-1:
  // none), and whether every later one fails too; the error it leaves.
  int64_t FailFlushAt = -1;
  bool FailFlushForever = false;
  uint32_t FlushError = 1117;  // ERROR_IO_DEVICE
  // The write call (counted from 0) that fails without writing (-1: none),
  // and whether every later one fails too; the error (disk full or EIO).
  int64_t FailWriteAt = -1;
  bool FailWriteForever = false;
  uint32_t WriteError = 112;  // ERROR_DISK_FULL
  // Calls so far, and the flushes that reached the disk.
  int64_t FlushCalls = 0;
  int64_t WriteCalls = 0;
  int64_t FileFlushes = 0;
  int64_t DirectoryFlushes = 0;

  // Takes every file and directory as it is now for flushed: what was set
  // up before the part under test.
  void FlushEverything();
  // Writes the files a power loss now may leave, drawn with `random`, into
  // the directory `imageDirectory` of the memory tree (made when missing,
  // emptied of its files else; it may be `directory` itself once nothing
  // holds a file there open): only the files of `directory` are taken.
  void BuildImage(std::mt19937_64& random, std::string_view directory, std::string_view imageDirectory);

  int32_t CreateFile(std::string_view name) override;
  int32_t OpenFile(std::string_view name, uint32_t mode) override;
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override;
  void SetFileSize(int32_t handle, int64_t size) override;
  void CloseFile(int32_t handle) override;
  bool DeleteFile(std::string_view name) override;
  bool RenameFile(std::string_view oldName, std::string_view newName) override;
  bool FlushFile(int32_t handle) override;
  bool FlushDirectory(std::string_view name) override;

private:
  struct TEvent {
    bool Size = false;  // a size change, else a sector write
    int64_t Value = 0;  // the new size, or the sector number
    std::array<uint8_t, SectorSize> Bytes{};
  };
  struct TNode {
    std::vector<uint8_t> Flushed;
    std::vector<uint8_t> Current;
    std::vector<TEvent> Pending;
  };
  struct TDirOp {
    std::string Name;  // created or deleted name, or the old name of a rename
    std::string NewName;
    std::shared_ptr<TNode> Node;  // the file a create or rename names
  };
  struct TDirectory {
    std::map<std::string, std::shared_ptr<TNode>> Flushed;
    std::vector<TDirOp> Pending;
  };

  static std::string Key(std::string_view name);
  static std::string DirectoryOf(const std::string& key);
  // Counts a change; false when the process is dead or dies at it.
  bool Step();
  // Counts a flush call; true when it is to fail.
  bool FlushFails();
  std::shared_ptr<TNode> NodeOfName(const std::string& key, int32_t handle);

  std::map<std::string, std::shared_ptr<TNode>> Names;  // what the directories hold now
  std::map<std::string, TDirectory> Directories;
  std::map<int32_t, std::shared_ptr<TNode>> Handles;
};

}  // namespace brenmox::testing
