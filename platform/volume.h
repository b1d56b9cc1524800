#pragma once
// Volumes for archives spanned over removable disks: free space, whether a
// directory lies on removable media, volume labels, and the files on a
// volume. Every call goes through one replaceable service so that tests can
// put in a volume of fixed capacity whose disks are changed by a script.
// Paths here are Linux paths (already mapped from the system's form). A
// path holding a NUL byte names no file: every call refuses it (OpenFile
// with kErrorInvalidName) rather than act on the path cut at the NUL.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Windows error numbers reported by volume files.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidName = 123;

// An open file. Positions and sizes are 64-bit.
class VolumeFile {
public:
  virtual ~VolumeFile() = default;
  // Bytes read (0 at the end), -1 on error.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Bytes written; fewer than count means an error, see LastError (112 when
  // the volume is full). A short write leaves the bytes it did write.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual bool Seek(int64_t position) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() = 0;
  // Cuts (or extends) the file to size; the position is left alone.
  virtual bool Truncate(int64_t size) = 0;
  virtual uint32_t LastError() const = 0;
};

enum class VolumeOpenMode { Create, ReadWrite, ReadOnly };

// What tells one file apart from every other on the volumes now reached: a
// medium swapped in the same drive, or another file of the same name, has
// another identity. Device 0 and node 0 stand for "not known".
struct VolumeFileId {
  uint64_t Device = 0;
  uint64_t Node = 0;
  bool Known() const { return Device != 0 || Node != 0; }
  bool operator==(const VolumeFileId&) const = default;
};

class VolumeService {
public:
  virtual ~VolumeService() = default;
  // nullptr and error set when the file cannot be opened or created.
  virtual std::unique_ptr<VolumeFile> OpenFile(const std::string& path, VolumeOpenMode mode,
                                               uint32_t& error) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool DeleteFile(const std::string& path) = 0;
  virtual bool IsRemovable(const std::string& path) = 0;
  // Free bytes on the volume holding path; -1 when no disk is present.
  virtual int64_t FreeSpace(const std::string& path) = 0;
  // 0 or the Windows error number; callers may ignore a failure.
  virtual uint32_t SetLabel(const std::string& path, const std::string& label) = 0;
  virtual std::string Label(const std::string& path) = 0;
  // The identity of the file path names; not known (the default) when
  // there is no such file or the service cannot tell.
  virtual VolumeFileId FileId(const std::string& path) {
    (void)path;
    return {};
  }
};

// The service in use (the local file system unless replaced).
VolumeService& Volumes();
// Replaces the service; nullptr brings back the local one. The caller keeps
// ownership and must restore before the service dies.
void SetVolumeService(VolumeService* service);

// The local file system: files through POSIX calls, removable media from
// the block device's flag under /sys, labels cannot be set (error 50).
class LocalVolumeService : public VolumeService {
public:
  std::unique_ptr<VolumeFile> OpenFile(const std::string& path, VolumeOpenMode mode, uint32_t& error) override;
  bool FileExists(const std::string& path) override;
  bool DeleteFile(const std::string& path) override;
  bool IsRemovable(const std::string& path) override;
  int64_t FreeSpace(const std::string& path) override;
  uint32_t SetLabel(const std::string& path, const std::string& label) override;
  std::string Label(const std::string& path) override;
  // The file's device and inode.
  VolumeFileId FileId(const std::string& path) override;
};

// Test double: a removable drive mounted at MountPoint whose disks each hold
// Capacity bytes. Paths below the mount point reach the disk now in the
// drive (kept in memory); other paths go to the local file system. A write
// that does not fit writes what fits and fails with 112.
class TestVolumeService : public VolumeService {
public:
  TestVolumeService(std::string mountPoint, int64_t capacity, size_t diskCount);

  // Puts disk `index` (0-based) into the drive; npos leaves the drive empty.
  void InsertDisk(size_t index);
  void InsertNextDisk() { InsertDisk(FCurrent == kNoDisk ? 0 : FCurrent + 1); }
  size_t CurrentDisk() const { return FCurrent; }
  size_t DiskCount() const { return FDisks.size(); }
  // Contents of a file on a disk (empty when missing), its label, and the
  // number of bytes used on it.
  std::vector<uint8_t> FileOn(size_t disk, const std::string& name) const;
  bool HasFileOn(size_t disk, const std::string& name) const;
  std::string LabelOf(size_t disk) const { return FDisks.at(disk).Label; }
  int64_t UsedOn(size_t disk) const;
  void SetRemovable(bool value) { FRemovable = value; }
  // Called after every change of disk with the new index.
  std::function<void(size_t)> OnDiskChanged;

  static constexpr size_t kNoDisk = size_t(-1);

  std::unique_ptr<VolumeFile> OpenFile(const std::string& path, VolumeOpenMode mode, uint32_t& error) override;
  bool FileExists(const std::string& path) override;
  bool DeleteFile(const std::string& path) override;
  bool IsRemovable(const std::string& path) override;
  int64_t FreeSpace(const std::string& path) override;
  uint32_t SetLabel(const std::string& path, const std::string& label) override;
  std::string Label(const std::string& path) override;
  // A file on the drive: the disk it is on and the file's own contents.
  VolumeFileId FileId(const std::string& path) override;

  struct Disk {
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> Files;
    std::string Label;
  };

private:
  bool OnDrive(const std::string& path, std::string& name) const;

  std::string FMount;
  int64_t FCapacity;
  std::vector<Disk> FDisks;
  size_t FCurrent = 0;
  bool FRemovable = true;
  LocalVolumeService FLocal;
};

}  // namespace platform
