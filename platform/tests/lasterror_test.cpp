/*
 * Checks how errno values turn into Windows error numbers, and that the last error set in one
 * thread neither reaches another thread nor is overwritten by it.
 */
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

TEST(FilesLastError, MapsErrnoToTheWindowsNumbers) {
  const std::pair<int, uint32_t> cases[] = {
      {0, ERROR_SUCCESS},          {ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},   {EPERM, 5},
      {EISDIR, 5},                 {EBADF, 6},   {EAGAIN, 33},  {EEXIST, 80},  {ENOSPC, 112},
      {EDQUOT, 112},               {ENOTEMPTY, 145},            {EINVAL, 87},  {EMFILE, 4},
      {EXDEV, 17},                 {ENAMETOOLONG, 206},         {EPROTO, ERROR_GEN_FAILURE},
  };
  for (auto [errnoValue, error] : cases) EXPECT_EQ(ErrorFromErrno(errnoValue), error) << errnoValue;
}

TEST(FilesLastError, IsKeptPerThread) {
  SetLastError(ERROR_SHARING_VIOLATION);
  // Starts at 1, which is not ERROR_SUCCESS, so the check after the join shows that the new thread
  // really read a fresh value.
  uint32_t seenByOther = 1;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

}  // namespace
}  // namespace platform
