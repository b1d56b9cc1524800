#pragma once
// Looking up one name in an open directory, ignoring case as paths.h
// describes. Shared by the path resolver and the directory walk of
// ForceDirectories inside platform_files; not for other layers.

#include <string>
#include <string_view>

namespace platform::detail {

enum class EntryLookup { Found, Missing, Ambiguous, Failed };

// Finds `name` in the directory open at dirFd (an O_PATH descriptor is
// enough): the entry of that exact name when there is one (also a dangling
// link), else the single entry that matches ignoring case. `actual` gets
// the entry's name as it is on disk. Failed leaves errno set.
EntryLookup FindEntry(int dirFd, std::string_view name, std::string& actual);

// Closes a descriptor when it goes out of scope.
class ScopedFd {
public:
  explicit ScopedFd(int fd = -1) noexcept : Fd(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // Takes fd, closing the one held before.
  void Reset(int fd = -1) noexcept;
  int Get() const noexcept { return Fd; }

private:
  int Fd;
};

}  // namespace platform::detail
