/*
 * Keeps one error number per thread and translates errno values into such numbers. ErrorFromErrno
 * is a pure mapping that leaves the stored number alone, while SetLastErrorFromErrno runs errno
 * through it and stores the result for a later GetLastError on the same thread.
 */
#include "platform/lasterror.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t lastError = ERROR_SUCCESS;
}

uint32_t GetLastError() noexcept { return lastError; }

void SetLastError(uint32_t error) noexcept { lastError = error; }

uint32_t ErrorFromErrno(int errnoValue) noexcept {
  // Several errno values share one number, so the translation cannot be reversed: EACCES, EPERM
  // and EISDIR all give 5.
  switch (errnoValue) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // On Linux EWOULDBLOCK has the same value as EAGAIN and so lands here too; a label of its own
    // would be a duplicate case and not compile.
    case EAGAIN:
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ESPIPE: return ERROR_NEGATIVE_SEEK;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_GEN_FAILURE;
  }
}

uint32_t SetLastErrorFromErrno() noexcept {
  const uint32_t error = ErrorFromErrno(errno);
  lastError = error;
  return error;
}

}  // namespace platform
