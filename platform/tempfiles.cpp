#include "platform/tempfiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterror.h"

namespace platform {

namespace {

std::string RandomName(size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[32];
  if (length > sizeof bytes) length = sizeof bytes;
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::getrandom(bytes + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  std::string name;
  // 36 letters: a modulo bias of a few percent costs nothing here, the
  // name only has to be unguessable enough and O_EXCL makes it unique.
  for (size_t i = 0; i < length; ++i) name += kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return name;
}

}  // namespace

std::string TempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string path = (base != nullptr && *base != '\0') ? base : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  path += "tessarine-" + std::to_string(::getuid());

  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return std::string();
  }
  // Check what is there without following a link someone may have planted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return std::string();
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::string();
  }
  return path;
}

File CreateTempFile(std::string_view prefix, std::string_view extension, bool deleteOnClose) {
  File file;
  // A separator would leave the private directory; a NUL would cut the
  // name to the prefix alone, the same name on every call.
  for (std::string_view part : {prefix, extension}) {
    if (part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      SetLastError(ERROR_INVALID_NAME);
      return file;
    }
  }
  const std::string directory = TempDirectory();
  if (directory.empty()) return file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = RandomName(12);
    if (random.empty()) {
      SetLastErrorFromErrno();
      return file;
    }
    std::string path = directory + "/";
    path.append(prefix).append(random).append(extension);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      SetLastErrorFromErrno();
      return file;
    }
    // The share mode still matters for a named file: it keeps DeleteFile
    // from removing it while it is open.
    if (!file.Adopt(fd, path, FileAccess::ReadWrite, FileShare::DenyNone)) {
      ::unlink(path.c_str());
      return file;
    }
    if (deleteOnClose && ::unlink(path.c_str()) != 0) {
      SetLastErrorFromErrno();
      file.Reset();
      return file;
    }
    return file;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return file;
}

}  // namespace platform
