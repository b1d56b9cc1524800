#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/lasterror.h"
#include "platform/name_lookup.h"
#include "platform/paths.h"

namespace platform {

namespace {

// The share-mode sentinels; see docs/formats/share-mode-locks.md.
constexpr int64_t kHasRead = kShareSentinelBase;
constexpr int64_t kHasWrite = kShareSentinelBase + 1;
constexpr int64_t kDeniesRead = kShareSentinelBase + 2;
constexpr int64_t kDeniesWrite = kShareSentinelBase + 3;
constexpr int64_t kSentinelCount = 4;

// Two openers that race may each see the other's sentinels and back off;
// trying again a few times lets one of them win, while a real conflict
// still fails at once in practice.
constexpr int kShareAttempts = 16;

bool Reads(FileAccess access) { return access != FileAccess::Write; }
bool Writes(FileAccess access) { return access != FileAccess::Read; }
bool DeniesRead(FileShare share) { return share == FileShare::DenyRead || share == FileShare::DenyAll; }
bool DeniesWrite(FileShare share) { return share == FileShare::DenyWrite || share == FileShare::DenyAll; }

struct flock LockRequest(short type, int64_t offset, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  return fl;
}

int SetLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl = LockRequest(type, offset, length);
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

// 1 when a lock of another open file description conflicts with a lock of
// `type` on the range, 0 when none does, -1 on error.
int OtherLockConflicts(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl = LockRequest(type, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// Whether delete or rename of a regular file may go ahead: no handle
// anywhere holds one of its sentinels. The probe opens the file for reading,
// else for writing (either descriptor can ask about locks); a caller that
// can open it neither way cannot tell whether it is open and is refused
// with 32, as is every answer other than "nobody has it open". False with
// the last error set when the call must not go ahead.
bool MayRemoveOpenFile(const std::string& path) {
  const int common = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDONLY | common);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_WRONLY | common);
  if (fd < 0) {
    // Gone meanwhile: the unlink or rename itself reports it.
    if (errno == ENOENT) return true;
    const bool outOfResources = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    SetLastError(outOfResources ? ErrorFromErrno(errno) : ERROR_SHARING_VIOLATION);
    return false;
  }
  const int open = OtherLockConflicts(fd, F_WRLCK, kShareSentinelBase, kSentinelCount);
  ::close(fd);
  if (open == 0) return true;
  SetLastError(ERROR_SHARING_VIOLATION);
  return false;
}

enum class ShareResult { Taken, Checked, Conflict, Failed };

// Holds a shared lock on the sentinel of each access the opener has and of
// each access it denies, then looks for another handle that denies what it
// wants or has what it denies. Locking before looking means two racing
// openers cannot both miss each other.
//
// A write-only descriptor cannot hold shared locks, but it can still ask
// about the locks of others: such an opener only looks (Checked), so it
// still respects every share mode that is held when it opens.
ShareResult TakeShareMode(int fd, FileAccess access, FileShare share) {
  std::vector<int64_t> held;
  if (Reads(access)) held.push_back(kHasRead);
  if (Writes(access)) held.push_back(kHasWrite);
  if (DeniesRead(share)) held.push_back(kDeniesRead);
  if (DeniesWrite(share)) held.push_back(kDeniesWrite);
  std::vector<int64_t> watched;
  if (Reads(access)) watched.push_back(kDeniesRead);
  if (Writes(access)) watched.push_back(kDeniesWrite);
  if (DeniesRead(share)) watched.push_back(kHasRead);
  if (DeniesWrite(share)) watched.push_back(kHasWrite);

  bool canHold = true;
  for (int attempt = 0; attempt < kShareAttempts; ++attempt) {
    bool conflict = false;
    for (size_t i = 0; i < held.size() && canHold; ++i) {
      if (SetLock(fd, F_RDLCK, held[i], 1) == 0) continue;
      if (errno == EBADF) {
        canHold = false;
        SetLock(fd, F_UNLCK, kShareSentinelBase, kSentinelCount);
        break;
      }
      if (errno != EAGAIN && errno != EACCES) return ShareResult::Failed;
      conflict = true;  // only a stranger's exclusive lock refuses ours
      break;
    }
    for (size_t i = 0; i < watched.size() && !conflict; ++i) {
      const int r = OtherLockConflicts(fd, F_WRLCK, watched[i], 1);
      if (r < 0) return ShareResult::Failed;
      conflict = r > 0;
    }
    if (!conflict) return canHold ? ShareResult::Taken : ShareResult::Checked;
    if (canHold) SetLock(fd, F_UNLCK, kShareSentinelBase, kSentinelCount);
    sched_yield();
  }
  return ShareResult::Conflict;
}

// The checks ReadAt and WriteAt share; sets the error when one fails.
bool CanTransfer(bool open, bool accessAllowed, int64_t offset, size_t count) {
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!accessAllowed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (offset < 0 || count > static_cast<size_t>(INT64_MAX - offset)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  return true;
}

bool ValidRange(int64_t offset, int64_t length) {
  return offset >= 0 && length > 0 && length <= kShareSentinelBase - offset;
}

// Renames without replacing an existing target where the file system can.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

struct File::LockRegistry {
  struct Range {
    int64_t Offset;
    int64_t Length;
  };
  std::mutex Mutex;
  std::vector<Range> Held;
};

File::File() noexcept = default;

File::~File() { Reset(); }

File::File(File&& other) noexcept
    : Fd(other.Fd), Pos(other.Pos), Mode(other.Mode), CanLockExclusive(other.CanLockExclusive),
      OpenPath(std::move(other.OpenPath)), Locks(std::move(other.Locks)) {
  other.Fd = -1;
  other.Pos = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Reset();
    Fd = other.Fd;
    Pos = other.Pos;
    Mode = other.Mode;
    CanLockExclusive = other.CanLockExclusive;
    OpenPath = std::move(other.OpenPath);
    Locks = std::move(other.Locks);
    other.Fd = -1;
    other.Pos = 0;
  }
  return *this;
}

void File::Reset() noexcept {
  // Closing the descriptor releases every lock of its open file
  // description: the byte ranges and the share mode.
  if (Fd > 0) ::close(Fd);
  Fd = -1;
  Pos = 0;
  CanLockExclusive = false;
  OpenPath.clear();
  Locks.reset();
}

bool File::Close() {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Reset();
  return true;
}

bool File::Open(std::string_view systemPath, FileAccess access, FileCreation creation, FileShare share) {
  Reset();
  ResolvedPath resolved;
  if (!MapAndResolveName(systemPath, resolved)) return false;
  // A name that matches two case twins means neither for sure; creating it
  // would make a third.
  if (creation != FileCreation::OpenExisting && resolved.Lookup == PathLookup::Ambiguous) {
    SetLastError(!resolved.StoppedAtLast                ? ERROR_PATH_NOT_FOUND
                 : creation == FileCreation::CreateNew ? ERROR_FILE_EXISTS
                                                       : ERROR_FILE_NOT_FOUND);
    return false;
  }
  return OpenMapped(resolved.Path, access, creation, share);
}

bool File::OpenLinuxPath(std::string_view linuxPath, FileAccess access, FileCreation creation, FileShare share) {
  Reset();
  if (linuxPath.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (linuxPath.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (linuxPath.size() >= PATH_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return OpenMapped(std::string(linuxPath), access, creation, share);
}

bool File::OpenMapped(const std::string& path, FileAccess access, FileCreation creation, FileShare share) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared again
  // before the handle is used.
  const int common = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int createFlags = 0;
  bool tryNewFirst = false;
  switch (creation) {
    case FileCreation::CreateNew: createFlags = O_CREAT | O_EXCL; break;
    case FileCreation::CreateAlways:
    case FileCreation::OpenAlways:
      createFlags = O_CREAT;
      tryNewFirst = true;
      break;
    case FileCreation::OpenExisting: break;
  }

  // The descriptor is opened read-write whenever the permissions allow, so
  // that locks work as on Windows whatever the handle's access: shared
  // locks need a readable and exclusive ones a writable descriptor. The
  // handle itself still allows only the access asked for.
  auto openWith = [&](int flags) {
    int fd = -1;
    if (tryNewFirst) {
      fd = ::open(path.c_str(), flags | common | createFlags | O_EXCL, 0666);
      if (fd >= 0 || errno != EEXIST) return std::make_pair(fd, fd >= 0);
    }
    fd = ::open(path.c_str(), flags | common | createFlags, 0666);
    return std::make_pair(fd, creation == FileCreation::CreateNew && fd >= 0);
  };
  auto [fd, created] = openWith(O_RDWR);
  if (fd < 0 && access != FileAccess::ReadWrite &&
      (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    std::tie(fd, created) = openWith(access == FileAccess::Read ? O_RDONLY : O_WRONLY);
  }
  if (fd < 0) {
    SetLastErrorForPath(path);
    return false;
  }
  if (!Adopt(fd, path, access, share)) return false;

  const bool existed = !created && creation != FileCreation::OpenExisting;
  if (creation == FileCreation::CreateAlways && existed && ::ftruncate(Fd, 0) != 0) {
    SetLastErrorFromErrno();
    if (errno == EBADF || errno == EINVAL) SetLastError(ERROR_ACCESS_DENIED);
    Reset();
    return false;
  }
  if (creation == FileCreation::CreateAlways || creation == FileCreation::OpenAlways)
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return true;
}

bool File::Adopt(int fd, std::string path, FileAccess access, FileShare share) {
  auto fail = [&](uint32_t error) {
    ::close(fd);
    SetLastError(error);
    return false;
  };
  // Handle 0 would read as "no handle" to the system's code.
  if (fd == 0) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const uint32_t error = moved < 0 ? ErrorFromErrno(errno) : ERROR_SUCCESS;
    ::close(fd);
    if (moved < 0) {
      SetLastError(error);
      return false;
    }
    fd = moved;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(ErrorFromErrno(errno));

  switch (TakeShareMode(fd, access, share)) {
    case ShareResult::Taken:
    case ShareResult::Checked: break;
    case ShareResult::Conflict: return fail(ERROR_SHARING_VIOLATION);
    case ShareResult::Failed: return fail(ErrorFromErrno(errno));
  }
  // The name may have been deleted between open and taking the share mode;
  // a handle on a file nobody can reach again would lose its writes.
  if (::fstat(fd, &st) != 0) return fail(ErrorFromErrno(errno));
  if (st.st_nlink == 0) return fail(ERROR_FILE_NOT_FOUND);

  Fd = fd;
  Pos = 0;
  Mode = access;
  CanLockExclusive = (flags & O_ACCMODE) != O_RDONLY;
  OpenPath = std::move(path);
  Locks = std::make_unique<LockRegistry>();
  return true;
}

int File::IsStillNamed() {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  struct stat own;
  if (::fstat(Fd, &own) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  struct stat named;
  if (::stat(OpenPath.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  return own.st_nlink > 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino ? 1 : 0;
}

bool File::RemoveName() {
  const int named = IsStillNamed();
  if (named < 0) return false;
  if (named == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Asked through this handle, the question ignores the handle's own
  // sentinels and sees everybody else's.
  const int open = OtherLockConflicts(Fd, F_WRLCK, kShareSentinelBase, kSentinelCount);
  if (open != 0) {
    SetLastError(open < 0 ? ErrorFromErrno(errno) : ERROR_SHARING_VIOLATION);
    return false;
  }
  if (::unlink(OpenPath.c_str()) != 0) {
    SetLastErrorForPath(OpenPath);
    return false;
  }
  return true;
}

int64_t File::ReadAt(int64_t offset, void* buffer, size_t count) {
  if (!CanTransfer(IsOpen(), Reads(Mode), offset, count)) return -1;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(Fd, out + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::WriteAt(int64_t offset, const void* buffer, size_t count) {
  if (!CanTransfer(IsOpen(), Writes(Mode), offset, count)) return -1;
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(Fd, in + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -1;
    }
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::WriteAtGather(int64_t offset, const Span* spans, size_t spanCount) {
  size_t total = 0;
  for (size_t k = 0; k < spanCount; ++k) total += spans[k].Size;
  if (!CanTransfer(IsOpen(), Writes(Mode), offset, total)) return -1;
  // The system may take fewer bytes than asked (and at most IOV_MAX
  // pieces per call): the rest goes in further calls, from where the last
  // one stopped.
  iovec few[64];
  std::vector<iovec> many;
  iovec* pieces = few;
  if (spanCount > std::size(few)) {
    many.resize(spanCount);
    pieces = many.data();
  }
  size_t count = 0;
  for (size_t k = 0; k < spanCount; ++k)
    if (spans[k].Size > 0) pieces[count++] = iovec{const_cast<void*>(spans[k].Data), spans[k].Size};
  size_t first = 0;
  size_t done = 0;
  while (done < total) {
    const int n = static_cast<int>(std::min<size_t>(count - first, IOV_MAX));
    const ssize_t written = ::pwritev(Fd, pieces + first, n, offset + static_cast<int64_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -1;
    }
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return -1;
    }
    done += static_cast<size_t>(written);
    for (size_t left = static_cast<size_t>(written); left > 0;) {
      iovec& piece = pieces[first];
      if (left < piece.iov_len) {
        piece.iov_base = static_cast<char*>(piece.iov_base) + left;
        piece.iov_len -= left;
        break;
      }
      left -= piece.iov_len;
      ++first;
    }
  }
  return static_cast<int64_t>(done);
}

int64_t File::Read(void* buffer, size_t count) {
  const int64_t n = ReadAt(Pos, buffer, count);
  if (n > 0) Pos += n;
  return n;
}

int64_t File::Write(const void* buffer, size_t count) {
  const int64_t n = WriteAt(Pos, buffer, count);
  if (n > 0) Pos += n;
  return n;
}

int64_t File::Seek(int64_t offset, SeekOrigin origin) {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  int64_t base = 0;
  switch (origin) {
    case SeekOrigin::Begin: base = 0; break;
    case SeekOrigin::Current: base = Pos; break;
    case SeekOrigin::End:
      base = Size();
      if (base < 0) return -1;
      break;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  Pos = base + offset;
  return Pos;
}

int64_t File::Size() {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  struct stat st;
  if (::fstat(Fd, &st) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  return st.st_size;
}

bool File::SetSize(int64_t size) {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!Writes(Mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (size < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  int r;
  do r = ::ftruncate(Fd, size);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool File::Flush() {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (::fsync(Fd) != 0 && errno != EINVAL) {  // EINVAL: a device that keeps nothing
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool File::StopAccessTimeUpdates() {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const int flags = ::fcntl(Fd, F_GETFL);
  if (flags < 0 || ::fcntl(Fd, F_SETFL, flags | O_NOATIME) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool File::Lock(int64_t offset, int64_t length, LockKind kind) {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!ValidRange(offset, length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (kind == LockKind::Exclusive && !CanLockExclusive) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::lock_guard guard(Locks->Mutex);
  for (const auto& held : Locks->Held) {
    if (offset < held.Offset + held.Length && held.Offset < offset + length) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return false;
    }
  }
  if (SetLock(Fd, kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK, offset, length) != 0) {
    SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : ErrorFromErrno(errno));
    return false;
  }
  Locks->Held.push_back({offset, length});
  return true;
}

bool File::Unlock(int64_t offset, int64_t length) {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard guard(Locks->Mutex);
  auto& held = Locks->Held;
  const auto it = std::find_if(held.begin(), held.end(),
                               [&](const auto& r) { return r.Offset == offset && r.Length == length; });
  if (it == held.end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return false;
  }
  if (SetLock(Fd, F_UNLCK, offset, length) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  held.erase(it);
  return true;
}

bool File::IsRangeLockedByOther(int64_t offset, int64_t length, LockKind kind) {
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!ValidRange(offset, length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int r = OtherLockConflicts(Fd, kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK, offset, length);
  if (r < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return r == 1;
}

bool FindFiles(std::string_view systemPattern, std::vector<FindData>& found) {
  found.clear();
  std::string checked;
  if (!MapName(systemPattern, checked)) return false;
  const std::string mask = ExtractFileName(systemPattern);
  const std::string directoryPart = ExtractFilePath(systemPattern);
  ResolvedPath directory;
  if (directoryPart.empty()) directory.Path = ".";
  else if (!MapAndResolveName(directoryPart, directory)) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.Path.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) SetLastError(ERROR_PATH_NOT_FOUND);
    else SetLastErrorFromErrno();
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    struct stat st;
    // A dangling link is still an entry; report the link itself.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 &&
        ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    FindData data;
    data.Name = name;
    data.IsDirectory = S_ISDIR(st.st_mode);
    data.Size = data.IsDirectory ? 0 : st.st_size;
    data.IsReadOnly = (st.st_mode & 0222) == 0;
    data.ModifiedSeconds = st.st_mtim.tv_sec;
    data.ModifiedNanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
    found.push_back(std::move(data));
  }
  if (found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::sort(found.begin(), found.end(), [](const FindData& a, const FindData& b) {
    const std::string_view x(a.Name), y(b.Name);
    // Order ignoring ASCII case, ties by bytes, so the result does not
    // depend on the order the file system keeps.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const int cx = lower(static_cast<unsigned char>(x[i])), cy = lower(static_cast<unsigned char>(y[i]));
      if (cx != cy) return cx < cy;
    }
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  return true;
}

bool FileExists(std::string_view systemPath) {
  ResolvedPath resolved;
  struct stat st;
  return MapAndResolveName(systemPath, resolved) && ::stat(resolved.Path.c_str(), &st) == 0 &&
         !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view systemPath) {
  ResolvedPath resolved;
  struct stat st;
  return MapAndResolveName(systemPath, resolved) && ::stat(resolved.Path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool DeleteFile(std::string_view systemPath) {
  ResolvedPath resolved;
  if (!MapAndResolveName(systemPath, resolved)) return false;
  const std::string& path = resolved.Path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorForPath(path);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (S_ISREG(st.st_mode) && !MayRemoveOpenFile(path)) return false;
  if (::unlink(path.c_str()) != 0) {
    SetLastErrorForPath(path);
    return false;
  }
  return true;
}

bool RenameFile(std::string_view oldSystemPath, std::string_view newSystemPath) {
  ResolvedPath resolvedSource;
  std::string mappedTarget;
  if (!MapAndResolveName(oldSystemPath, resolvedSource) || !MapName(newSystemPath, mappedTarget)) return false;
  const std::string& from = resolvedSource.Path;
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0) {
    SetLastErrorForPath(from);
    return false;
  }
  // The new name keeps its spelling; only its directory is found ignoring
  // case. Another entry that differs only in case is the same name here.
  const std::string targetName = ExtractFileName(mappedTarget);
  const std::string targetDir = ExtractFilePath(mappedTarget);
  const std::string to = (targetDir.empty() ? std::string() : ResolveExistingPath(targetDir)) + targetName;
  if (targetName.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const ResolvedPath existingTarget = ResolvePath(to);
  struct stat target;
  // Two case twins at the new name: it is taken, whichever one it means.
  if ((existingTarget.Lookup == PathLookup::Ambiguous && existingTarget.StoppedAtLast) ||
      (::lstat(existingTarget.Path.c_str(), &target) == 0 &&
       !(target.st_dev == source.st_dev && target.st_ino == source.st_ino))) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (S_ISREG(source.st_mode) && !MayRemoveOpenFile(from)) return false;
  if (RenameNoReplace(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
    else SetLastErrorForPath(errno == ENOENT ? to : from);
    return false;
  }
  return true;
}

bool ReplaceFile(std::string_view replacementSystemPath, std::string_view targetSystemPath) {
  ResolvedPath resolvedSource;
  std::string mappedTarget;
  if (!MapAndResolveName(replacementSystemPath, resolvedSource) || !MapName(targetSystemPath, mappedTarget))
    return false;
  const std::string& from = resolvedSource.Path;
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0) {
    SetLastErrorForPath(from);
    return false;
  }
  if (S_ISDIR(source.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const std::string targetName = ExtractFileName(mappedTarget);
  const std::string targetDir = ExtractFilePath(mappedTarget);
  if (targetName.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // An existing target keeps the spelling it has.
  const ResolvedPath existingTarget =
      ResolvePath((targetDir.empty() ? std::string() : ResolveExistingPath(targetDir)) + targetName);
  const std::string& to = existingTarget.Path;
  struct stat target;
  if (::lstat(to.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (S_ISREG(target.st_mode) && !MayRemoveOpenFile(to)) return false;
  }
  if (S_ISREG(source.st_mode) && !MayRemoveOpenFile(from)) return false;
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetLastErrorForPath(from);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    SetLastErrorFromErrno();
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    SetLastErrorForPath(errno == ENOENT ? to : from);
    return false;
  }
  const std::string dir = ExtractFilePath(to);
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool CreateDir(std::string_view systemPath) {
  ResolvedPath resolved;
  if (!MapAndResolveName(systemPath, resolved)) return false;
  if (resolved.Lookup == PathLookup::Ambiguous) {
    SetLastError(resolved.StoppedAtLast ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::string path = ExcludeTrailingPathDelimiter(resolved.Path);
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
    else if (errno == ENOENT || errno == ENOTDIR) SetLastError(ERROR_PATH_NOT_FOUND);
    else SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool ForceDirectories(std::string_view systemPath) {
  std::string path;
  if (!MapName(systemPath, path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // One walk down from the root (or the working directory), each step from
  // the directory reached so far, creating what is missing on the way.
  detail::ScopedFd dir(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  bool belowCreated = false;  // a directory made here holds nothing to match
  size_t start = 0;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string given = path.substr(start, end - start);
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    start = end + 1;
    if (given.empty()) continue;

    int next = belowCreated ? -1 : ::openat(dir.Get(), given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (belowCreated || (next < 0 && errno == ENOENT)) {
      std::string actual;
      switch (belowCreated ? detail::EntryLookup::Missing : detail::FindEntry(dir.Get(), given, actual)) {
        case detail::EntryLookup::Found:  // another spelling, or a dangling link
          next = ::openat(dir.Get(), actual.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (next < 0 && errno == ENOENT) errno = EEXIST;
          break;
        case detail::EntryLookup::Missing: {
          const bool made = ::mkdirat(dir.Get(), given.c_str(), 0777) == 0;
          if (made || errno == EEXIST) next = ::openat(dir.Get(), given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          belowCreated = belowCreated || made;
          break;
        }
        case detail::EntryLookup::Ambiguous:
          SetLastError(last ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
          return false;
        case detail::EntryLookup::Failed: break;
      }
    }
    if (next < 0) {
      // Something that is not a directory stands in the way.
      SetLastError(errno == ENOTDIR || errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
      return false;
    }
    dir.Reset(next);
  }
  return true;
}

bool RemoveDir(std::string_view systemPath) {
  ResolvedPath resolved;
  if (!MapAndResolveName(systemPath, resolved)) return false;
  const std::string path = ExcludeTrailingPathDelimiter(resolved.Path);
  if (::rmdir(path.c_str()) != 0) {
    if (errno == ENOTDIR) SetLastError(ERROR_DIRECTORY);
    else SetLastErrorForPath(path);
    return false;
  }
  return true;
}

int64_t DiskFree(std::string_view systemDirectory) {
  ResolvedPath resolved;
  if (!MapAndResolveName(systemDirectory, resolved)) return -1;
  const std::string& path = resolved.Path;
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) {
    SetLastErrorForPath(path);
    return -1;
  }
  const unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

bool IsRemovableBlockDevice(dev_t device, std::string_view sysRoot) {
  if (sysRoot.find('\0') != std::string_view::npos) return false;
  const std::string link = std::string(sysRoot) + "/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device));
  std::unique_ptr<char, void (*)(void*)> real(::realpath(link.c_str(), nullptr), std::free);
  if (!real) return false;
  std::string node(real.get());
  // A partition carries no flag of its own; its disk, one level up, does.
  struct stat st;
  if (::stat((node + "/partition").c_str(), &st) == 0) node = node.substr(0, node.rfind('/'));
  std::ifstream flag(node + "/removable");
  char value = '0';
  return static_cast<bool>(flag >> value) && value == '1';
}

bool IsRemovableMedia(std::string_view systemDirectory) {
  ResolvedPath resolved;
  struct stat st;
  if (!MapAndResolveName(systemDirectory, resolved) || ::stat(resolved.Path.c_str(), &st) != 0) return false;
  return IsRemovableBlockDevice(st.st_dev);
}

}  // namespace platform
