/*
 * Reaches files on volumes either through POSIX calls or through byte vectors in memory that play
 * a drive with changeable disks. Volumes() returns the service that was set, or else one shared
 * local service. The simulated drive sorts a path by its mount point: paths on it reach the disk
 * now inserted, others pass to a local service of its own. An open file keeps its own position and
 * last error, while a file in memory shares its bytes with the disk's map, so writes show at once
 * in UsedOn.
 */
#include "platform/volume.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

uint32_t ErrorOf(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: case EROFS: return kErrorAccessDenied;
    case ENOSPC: case EFBIG: return kErrorDiskFull;
    default: return 31;
  }
}

class PosixVolumeFile : public VolumeFile {
public:
  explicit PosixVolumeFile(int fd) : Fd(fd) {}
  ~PosixVolumeFile() override { close(Fd); }
  int64_t Read(void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      // Reading at Pos leaves the descriptor's own offset unused, so Seek is a plain assignment.
      // One call may deliver less than asked, hence the loop.
      ssize_t n = pread(Fd, static_cast<char*>(buffer) + done, size_t(count - done), Pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error = ErrorOf(errno);
        // Bytes already read are handed over first; -1 is kept for a read that got nothing. Error
        // is set in both cases.
        return done ? done : -1;
      }
      if (n == 0) break;
      done += n;
      Pos += n;
    }
    return done;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      ssize_t n = pwrite(Fd, static_cast<const char*>(buffer) + done, size_t(count - done), Pos);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing and reports no error would loop here for ever, so it counts
        // as a full disk.
        Error = n < 0 ? ErrorOf(errno) : kErrorDiskFull;
        break;
      }
      done += n;
      Pos += n;
    }
    return done;
  }
  bool Seek(int64_t position) override {
    if (position < 0) return false;
    Pos = position;
    return true;
  }
  int64_t Position() const override { return Pos; }
  int64_t Size() override {
    struct stat st;
    return fstat(Fd, &st) == 0 ? int64_t(st.st_size) : -1;
  }
  bool Truncate(int64_t size) override {
    if (ftruncate(Fd, size) != 0) {
      Error = ErrorOf(errno);
      return false;
    }
    return true;
  }
  uint32_t LastError() const override { return Error; }

private:
  int Fd;
  int64_t Pos = 0;
  uint32_t Error = 0;
};

// Shares ownership of the bytes with the disk's map, so an open file stays usable after DeleteFile
// drops its entry.
class MemoryVolumeFile : public VolumeFile {
public:
  MemoryVolumeFile(std::shared_ptr<std::vector<uint8_t>> data, std::function<int64_t()> freeBytes, bool readOnly)
      : Data(std::move(data)), Free(std::move(freeBytes)), ReadOnly(readOnly) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Seek accepts positions past the end; without this test the length below would turn negative
    // there.
    if (Pos >= int64_t(Data->size())) return 0;
    int64_t n = std::min<int64_t>(count, int64_t(Data->size()) - Pos);
    std::memcpy(buffer, Data->data() + Pos, size_t(n));
    Pos += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (ReadOnly) {
      Error = kErrorAccessDenied;
      return 0;
    }
    // Growth includes any gap between the end and Pos: 10 bytes held, Pos 20 and count 5 give 15.
    int64_t growth = std::max<int64_t>(0, Pos + count - int64_t(Data->size()));
    int64_t fits = count;
    if (growth > Free()) {
      // Takes what does not fit off the end of the request. With 90 bytes held, 10 free, Pos 85
      // and count 20, growth is 15, so 20 - (15 - 10) = 15 bytes are written and the file ends at
      // 100. A gap larger than the free space gives a negative result, hence the clamp.
      fits = count - (growth - std::max<int64_t>(0, Free()));
      if (fits < 0) fits = 0;
      Error = kErrorDiskFull;
    }
    // Nothing fits: the gap up to a position past the end must not grow the
    // disk either.
    if (fits == 0) return 0;
    if (Pos + fits > int64_t(Data->size())) Data->resize(size_t(Pos + fits));
    std::memcpy(Data->data() + Pos, buffer, size_t(fits));
    Pos += fits;
    return fits;
  }
  bool Seek(int64_t position) override {
    if (position < 0) return false;
    Pos = position;
    return true;
  }
  int64_t Position() const override { return Pos; }
  int64_t Size() override { return int64_t(Data->size()); }
  bool Truncate(int64_t size) override {
    if (size > int64_t(Data->size()) && size - int64_t(Data->size()) > Free()) {
      Error = kErrorDiskFull;
      return false;
    }
    Data->resize(size_t(size));
    return true;
  }
  uint32_t LastError() const override { return Error; }

private:
  std::shared_ptr<std::vector<uint8_t>> Data;
  std::function<int64_t()> Free;
  bool ReadOnly;
  int64_t Pos = 0;
  uint32_t Error = 0;
};

bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

LocalVolumeService& Local() {
  static LocalVolumeService local;
  return local;
}

VolumeService* gService = nullptr;

}  // namespace

VolumeService& Volumes() { return gService ? *gService : Local(); }
void SetVolumeService(VolumeService* service) { gService = service; }

std::unique_ptr<VolumeFile> LocalVolumeService::OpenFile(const std::string& path, VolumeOpenMode mode,
                                                         uint32_t& error) {
  if (HoldsNul(path)) {
    error = kErrorInvalidName;
    return nullptr;
  }
  int flags = O_CLOEXEC;
  switch (mode) {
    case VolumeOpenMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case VolumeOpenMode::ReadWrite: flags |= O_RDWR; break;
    case VolumeOpenMode::ReadOnly: flags |= O_RDONLY; break;
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // ErrorOf would turn EISDIR into 31; this way a directory gives the same error whether opened
    // for writing or for reading.
    error = errno == EISDIR ? kErrorAccessDenied : ErrorOf(errno);
    return nullptr;
  }
  // A directory cannot be opened for writing (EISDIR above); only one
  // opened to be read needs a look (a restore creates a file per entry).
  struct stat st;
  if (mode == VolumeOpenMode::ReadOnly && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    error = kErrorAccessDenied;
    return nullptr;
  }
  error = 0;
  return std::make_unique<PosixVolumeFile>(fd);
}

bool LocalVolumeService::FileExists(const std::string& path) {
  struct stat st;
  return !HoldsNul(path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalVolumeService::DeleteFile(const std::string& path) { return !HoldsNul(path) && unlink(path.c_str()) == 0; }

bool LocalVolumeService::IsRemovable(const std::string& path) {
  if (HoldsNul(path)) return false;
  // The block device of the nearest existing directory.
  std::string dir = path;
  struct stat st;
  while (!dir.empty() && stat(dir.c_str(), &st) != 0) {
    size_t slash = dir.rfind('/');
    // Drops the last part and tries again: /media/a/new/x becomes /media/a/new, then /media/a. A
    // relative name with no slash left becomes empty, which ends the search with false.
    dir = slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : "") : dir.substr(0, slash);
    // The root has no parent; without this stop a failing stat on it would repeat for ever.
    if (dir == "/") break;
  }
  if (dir.empty() || stat(dir.c_str(), &st) != 0) return false;
  return IsRemovableBlockDevice(st.st_dev);
}

int64_t LocalVolumeService::FreeSpace(const std::string& path) {
  if (HoldsNul(path)) return -1;
  std::string dir = path;
  struct statvfs sv;
  // Climbs until statvfs accepts the path, so space can be asked for a file not yet created.
  // /new/x becomes /new, then the empty string, which is looked up as the root.
  while (statvfs(dir.empty() ? "/" : dir.c_str(), &sv) != 0) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir.empty()) return -1;
    dir = dir.substr(0, slash);
  }
  return int64_t(sv.f_bavail) * int64_t(sv.f_frsize);
}

uint32_t LocalVolumeService::SetLabel(const std::string& path, const std::string&) {
  return HoldsNul(path) ? kErrorInvalidName : kErrorNotSupported;
}
std::string LocalVolumeService::Label(const std::string&) { return std::string(); }

VolumeFileId LocalVolumeService::FileId(const std::string& path) {
  struct stat st;
  if (HoldsNul(path) || stat(path.c_str(), &st) != 0) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Trailing slashes go, since OnDrive expects the separator right after the mount point. Disk 0 is
// in the drive from the start.
TestVolumeService::TestVolumeService(std::string mountPoint, int64_t capacity, size_t diskCount)
    : FMount(std::move(mountPoint)), FCapacity(capacity), FDisks(diskCount) {
  while (FMount.size() > 1 && FMount.back() == '/') FMount.pop_back();
}

void TestVolumeService::InsertDisk(size_t index) {
  // An index past the last disk empties the drive. With 3 disks, InsertNextDisk from disk 2 asks
  // for 3 and gets kNoDisk; the next call starts again at disk 0.
  FCurrent = index < FDisks.size() ? index : kNoDisk;
  if (OnDiskChanged) OnDiskChanged(FCurrent);
}

bool TestVolumeService::OnDrive(const std::string& path, std::string& name) const {
  // Handed on to the local service, which refuses it as a real drive would.
  if (HoldsNul(path)) return false;
  if (path.compare(0, FMount.size(), FMount) != 0) return false;
  if (path.size() == FMount.size()) {
    name.clear();
    return true;
  }
  // With the mount point /mnt/a, the path /mnt/ab/x passes the prefix test but has b here, so it
  // is not on the drive. /mnt/a/d/x yields d/x, used whole as the map key, as disks hold no
  // directories.
  if (path[FMount.size()] != '/') return false;
  name = path.substr(FMount.size() + 1);
  return true;
}

std::vector<uint8_t> TestVolumeService::FileOn(size_t disk, const std::string& name) const {
  auto& files = FDisks.at(disk).Files;
  auto it = files.find(name);
  return it == files.end() ? std::vector<uint8_t>() : *it->second;
}

bool TestVolumeService::HasFileOn(size_t disk, const std::string& name) const {
  return FDisks.at(disk).Files.count(name) != 0;
}

int64_t TestVolumeService::UsedOn(size_t disk) const {
  int64_t used = 0;
  for (auto& [n, data] : FDisks.at(disk).Files) used += int64_t(data->size());
  return used;
}

std::unique_ptr<VolumeFile> TestVolumeService::OpenFile(const std::string& path, VolumeOpenMode mode,
                                                        uint32_t& error) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.OpenFile(path, mode, error);
  if (FCurrent == kNoDisk) {
    error = kErrorNotReady;
    return nullptr;
  }
  auto& files = FDisks[FCurrent].Files;
  auto it = files.find(name);
  if (mode == VolumeOpenMode::Create) {
    if (it == files.end()) it = files.emplace(name, std::make_shared<std::vector<uint8_t>>()).first;
    // Emptied in place, not replaced: files already open on it and the identity from FileId go on
    // with the same vector.
    it->second->clear();
  } else if (it == files.end()) {
    error = kErrorFileNotFound;
    return nullptr;
  }
  error = 0;
  // Fixed at opening, so the file stays on its own disk after another is inserted. The free space
  // is worked out anew at each call; the lambda holds this service, which must outlive the file.
  size_t disk = FCurrent;
  return std::make_unique<MemoryVolumeFile>(
      it->second, [this, disk] { return FCapacity - UsedOn(disk); }, mode == VolumeOpenMode::ReadOnly);
}

bool TestVolumeService::FileExists(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.FileExists(path);
  return FCurrent != kNoDisk && FDisks[FCurrent].Files.count(name) != 0;
}

bool TestVolumeService::DeleteFile(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.DeleteFile(path);
  return FCurrent != kNoDisk && FDisks[FCurrent].Files.erase(name) != 0;
}

bool TestVolumeService::IsRemovable(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.IsRemovable(path);
  return FRemovable;
}

int64_t TestVolumeService::FreeSpace(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.FreeSpace(path);
  return FCurrent == kNoDisk ? -1 : FCapacity - UsedOn(FCurrent);
}

uint32_t TestVolumeService::SetLabel(const std::string& path, const std::string& label) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.SetLabel(path, label);
  if (FCurrent == kNoDisk) return kErrorNotReady;
  FDisks[FCurrent].Label = label;
  return 0;
}

std::string TestVolumeService::Label(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.Label(path);
  return FCurrent == kNoDisk ? std::string() : FDisks[FCurrent].Label;
}

VolumeFileId TestVolumeService::FileId(const std::string& path) {
  std::string name;
  if (!OnDrive(path, name)) return FLocal.FileId(path);
  if (FCurrent == kNoDisk) return {};
  auto it = FDisks[FCurrent].Files.find(name);
  if (it == FDisks[FCurrent].Files.end()) return {};
  // Adding 1 keeps disk 0 from giving device 0, which is part of the not-known value. The vector's
  // address tells apart files that exist at the same time.
  return {uint64_t(FCurrent) + 1, uint64_t(reinterpret_cast<uintptr_t>(it->second.get()))};
}

}  // namespace platform
