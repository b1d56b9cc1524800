#pragma once
// The last operating-system error, kept per thread as the Windows error
// number that the system's code compares against. Everything in the platform
// layer that fails sets it; callers read it right after a failed call, as
// they would call GetLastError on Windows. A successful call does not clear
// it unless it says so.

#include <cstdint>

namespace platform {

// The Windows numbers the system knows. Only those the platform layer sets
// are listed; the values are fixed by the system's callers.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

uint32_t GetLastError() noexcept;
void SetLastError(uint32_t error) noexcept;

// The Windows number for an errno value. EEXIST gives ERROR_FILE_EXISTS (80),
// as creating a file does; creating a directory reports ERROR_ALREADY_EXISTS
// (183) itself. Opening a directory as a file is ERROR_ACCESS_DENIED, as on
// Windows. Values with no counterpart give ERROR_GEN_FAILURE.
uint32_t ErrorFromErrno(int errnoValue) noexcept;

// Sets the last error from errno (read before anything else can change it)
// and returns the value set.
uint32_t SetLastErrorFromErrno() noexcept;

}  // namespace platform
