/*
 * Exercises the temporary directory of a user and the files made in it: modes, a link planted in
 * its place, fresh names, and files without a name while they are open. Each test points TMPDIR at
 * its own ScratchDir before the first call, so leftovers of earlier runs cannot decide a result.
 */
#include "platform/tempfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/tests/scratch_dir.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

std::string ExpectedTempDirectory(const ScratchDir& dir) {
  return dir / ("tessarine-" + std::to_string(::getuid()));
}

TEST(FilesTemp, DirectoryIsPrivateToTheUser) {
  ScratchDir dir;
  // The trailing slash must not show up doubled in the returned path.
  ScopedEnv tmp("TMPDIR", (dir.Path + "/").c_str());
  const std::string path = TempDirectory();
  EXPECT_EQ(path, ExpectedTempDirectory(dir));
  struct stat st;
  // lstat does not follow links, so a link in place of the directory would fail the next check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // A directory left too open by someone is closed again.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  EXPECT_EQ(TempDirectory(), path);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(FilesTemp, RefusesAPlantedLinkInPlaceOfTheDirectory) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", ExpectedTempDirectory(dir));
  ScopedEnv tmp("TMPDIR", dir.Path.c_str());
  EXPECT_EQ(TempDirectory(), "");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  File f = CreateTempFile();
  EXPECT_FALSE(f.IsOpen());
  // The refusal must also come before anything is created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(FilesTemp, FilesGetFreshPrivateNames) {
  ScratchDir dir;
  ScopedEnv tmp("TMPDIR", dir.Path.c_str());
  File a = CreateTempFile("sort", ".$$$");
  File b = CreateTempFile("sort", ".$$$");
  ASSERT_TRUE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_EQ(ExtractFilePath(a.Path()), ExpectedTempDirectory(dir) + "/");
  const std::string name = ExtractFileName(a.Path());
  EXPECT_EQ(name.rfind("sort", 0), 0u);
  EXPECT_EQ(ExtractFileExt(name), ".$$$");
  struct stat st;
  ASSERT_EQ(::stat(a.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(a.WriteAt(0, "abc", 3), 3);
  char buffer[3];
  EXPECT_EQ(a.ReadAt(0, buffer, 3), 3);
  // An open temporary file is as safe from deletion as any other.
  EXPECT_FALSE(DeleteFile(a.Path()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A slash in the prefix would lead into another directory, so no file is opened.
  EXPECT_FALSE(CreateTempFile("bad/", ".tmp").IsOpen());
}

TEST(FilesTemp, DeleteOnCloseLeavesNoNameBehind) {
  ScratchDir dir;
  ScopedEnv tmp("TMPDIR", dir.Path.c_str());
  {
    File f = CreateTempFile("work", ".tmp", true);
    ASSERT_TRUE(f.IsOpen());
    // The name is already gone while the handle is open, so a crash leaves no file behind; the
    // data below is reached through the handle alone.
    EXPECT_FALSE(std::filesystem::exists(f.Path()));
    EXPECT_TRUE(std::filesystem::is_empty(ExpectedTempDirectory(dir)));
    ASSERT_EQ(f.Write("scratch data", 12), 12);
    char buffer[12];
    EXPECT_EQ(f.ReadAt(0, buffer, 12), 12);
    EXPECT_EQ(std::string(buffer, 12), "scratch data");
  }
  EXPECT_TRUE(std::filesystem::is_empty(ExpectedTempDirectory(dir)));
}

}  // namespace
}  // namespace platform
