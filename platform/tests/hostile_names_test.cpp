// Names that try to reach another file than the one they spell: a NUL byte
// that would cut the name short in the kernel, a name that matches two case
// twins, paths nested deeper and longer than the system takes. Every entry
// point that takes a name is driven with each, and the test directory must
// look the same afterwards.

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/tempfiles.h"
#include "platform/tests/scratch_dir.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using A = FileAccess;
using C = FileCreation;

// Every entry below the directory with the content of its files, so that a
// test can tell that nothing was created, changed, moved or removed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().string().substr(root.size());
    if (entry.is_directory()) {
      entries[name + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      entries[name] = content.str();
    }
  }
  return entries;
}

// Removes a chain of nested directories of one name, from the empty
// deepest one up, each step from the directory reached so far (removing the
// tree by whole paths would look every level up from the top again).
void RemoveChain(const std::string& deepest, const char* name, size_t levels) {
  int fd = ::open(deepest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t i = 0; i < levels; ++i) {
    const int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(::unlinkat(parent, name, AT_REMOVEDIR), 0);
    fd = parent;
  }
  ::close(fd);
}

// An operation that takes a name, and whether it reports its failure
// through the last error (the existence tests only answer no).
struct EntryPoint {
  const char* label;
  std::function<bool(const std::string&)> succeeds;
  bool setsError = true;
};

bool Opens(const std::string& name, FileAccess access, FileCreation creation) {
  File f;
  return f.Open(name, access, creation);
}

std::vector<EntryPoint> EveryEntryPoint(const std::string& existingFile, const std::string& freeName) {
  return {
      {"Open read", [](const std::string& n) { return Opens(n, A::Read, C::OpenExisting); }},
      {"Open CreateNew", [](const std::string& n) { return Opens(n, A::ReadWrite, C::CreateNew); }},
      {"Open CreateAlways", [](const std::string& n) { return Opens(n, A::ReadWrite, C::CreateAlways); }},
      {"Open OpenAlways", [](const std::string& n) { return Opens(n, A::Write, C::OpenAlways); }},
      {"DeleteFile", [](const std::string& n) { return DeleteFile(n); }},
      {"RenameFile from", [freeName](const std::string& n) { return RenameFile(n, freeName); }},
      {"RenameFile to", [existingFile](const std::string& n) { return RenameFile(existingFile, n); }},
      {"CreateDir", [](const std::string& n) { return CreateDir(n); }},
      {"ForceDirectories", [](const std::string& n) { return ForceDirectories(n); }},
      {"RemoveDir", [](const std::string& n) { return RemoveDir(n); }},
      {"FindFiles", [](const std::string& n) {
         std::vector<FindData> found;
         return FindFiles(n, found);
       }},
      {"FileExists", [](const std::string& n) { return FileExists(n); }},
      {"DirectoryExists", [](const std::string& n) { return DirectoryExists(n); }},
      {"DiskFree", [](const std::string& n) { return DiskFree(n) >= 0; }},
      {"IsRemovableMedia", [](const std::string& n) { return IsRemovableMedia(n); }, false},
      {"CanonicalPath", [](const std::string& n) { return !CanonicalPath(n).empty(); }},
      {"MapAndResolvePath", [](const std::string& n) { return !MapAndResolvePath(n).empty(); }},
  };
}

// A drive T: on a scratch directory, with the working directory inside it
// so that a name cut to a relative one would land where the snapshot sees.
class HostileNames : public ::testing::Test {
protected:
  void SetUp() override {
    dir.Write("data/a", "a");
    dir.Write("data/b.db", "b");
    std::filesystem::create_directory(dir / "data/empty");
    std::filesystem::create_directory(dir / "cwd");
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir / "cwd");
  }
  void TearDown() override { std::filesystem::current_path(previous); }

  ScratchDir dir;
  ScopedEnv drive{"TESSARINE_DRIVE_T", dir.Path.c_str()};
  std::filesystem::path previous;
};

using namespace std::string_literals;

TEST_F(HostileNames, ANameHoldingANulIsRefusedByEveryEntryPoint) {
  // Each would act on the name cut at the NUL: an existing file, a new
  // name, a directory, a relative name outside the drive's root.
  const std::string names[] = {
      "T:\\data\\a\0.db"s,    "T:\\data\\new\0.db"s, "T:\\data\\a\0.txt"s, "T:\\data\\a\0"s,
      "T:\\data\\\0a"s,       "T:\\da\0ta\\a"s,      "T\0:\\data\\a"s,     "\0T:\\data\\a"s,
      "T:\\data\\empty\0\\x"s, "T:\\data\\b.db\0\\..\\a"s, "T:\\data\\*\0"s,
  };
  const auto before = Snapshot(dir.Path);
  for (const EntryPoint& entry : EveryEntryPoint("T:\\data\\b.db", "T:\\data\\moved")) {
    for (const std::string& name : names) {
      SCOPED_TRACE(entry.label + " "s + std::string(name).replace(name.find('\0'), 1, "<NUL>"));
      SetLastError(0);
      EXPECT_FALSE(entry.succeeds(name));
      if (entry.setsError) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
      }
      EXPECT_EQ(Snapshot(dir.Path), before);
    }
  }
}

TEST_F(HostileNames, ATemporaryFileNameHoldingANulIsRefused) {
  ScopedEnv tmp("TMPDIR", dir.Path.c_str());
  const auto before = Snapshot(dir.Path);
  for (auto [prefix, extension] : {std::pair{"a\0b"s, ".tmp"s}, {"\0"s, ".tmp"s}, {"tmp"s, ".\0x"s}}) {
    SetLastError(0);
    EXPECT_FALSE(CreateTempFile(prefix, extension).IsOpen());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(Snapshot(dir.Path), before);
}

// Two entries that differ only in case: a third spelling cannot tell which
// one it means, so nothing may be opened, created or replaced by it.
TEST_F(HostileNames, ANameMatchingTwoCaseTwinsIsRefusedByEveryCreation) {
  dir.Write("data/Twin.db", "one");
  dir.Write("data/TWIN.DB", "two");
  std::filesystem::create_directory(dir / "data/Sub");
  std::filesystem::create_directory(dir / "data/SUB");
  struct Case {
    const char* label;
    std::function<bool()> succeeds;
    uint32_t error;
  };
  const Case cases[] = {
      {"Open OpenExisting", [] { return Opens("T:\\data\\twin.db", A::ReadWrite, C::OpenExisting); },
       ERROR_FILE_NOT_FOUND},
      {"Open CreateNew", [] { return Opens("T:\\data\\twin.db", A::ReadWrite, C::CreateNew); }, ERROR_FILE_EXISTS},
      {"Open CreateAlways", [] { return Opens("T:\\data\\twin.db", A::ReadWrite, C::CreateAlways); },
       ERROR_FILE_NOT_FOUND},
      {"Open OpenAlways", [] { return Opens("T:\\data\\twin.db", A::Write, C::OpenAlways); }, ERROR_FILE_NOT_FOUND},
      {"Open OpenAlways in twin directories",
       [] { return Opens("T:\\data\\sub\\new.db", A::Write, C::OpenAlways); }, ERROR_PATH_NOT_FOUND},
      {"RenameFile onto twins", [] { return RenameFile("T:\\data\\a", "T:\\data\\twin.db"); }, ERROR_ALREADY_EXISTS},
      {"RenameFile into twin directories", [] { return RenameFile("T:\\data\\a", "T:\\data\\sub\\a"); },
       ERROR_PATH_NOT_FOUND},
      {"CreateDir", [] { return CreateDir("T:\\data\\sub"); }, ERROR_ALREADY_EXISTS},
      {"ForceDirectories", [] { return ForceDirectories("T:\\data\\sub"); }, ERROR_ALREADY_EXISTS},
      {"ForceDirectories below", [] { return ForceDirectories("T:\\data\\sub\\deeper"); }, ERROR_PATH_NOT_FOUND},
      {"DeleteFile", [] { return DeleteFile("T:\\data\\twin.db"); }, ERROR_FILE_NOT_FOUND},
  };
  const auto before = Snapshot(dir.Path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_FALSE(c.succeeds());
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Snapshot(dir.Path), before);
  }
  // Either twin spelled exactly is still its own file.
  File exact;
  ASSERT_TRUE(exact.Open("T:\\data\\TWIN.DB", A::ReadWrite, C::OpenAlways));
  EXPECT_EQ(exact.Size(), 3);
}

// Two thousand levels below the drive's root, reached under another case
// at every level: each step starts from the directory found so far, so a
// deep path costs in proportion to its depth.
TEST_F(HostileNames, DeepPathsAreWalkedOnce) {
  constexpr int kLevels = 2000;
  std::string upper = "T:", lower = "T:";
  for (int i = 0; i < kLevels; ++i) {
    upper += "\\D";
    lower += "\\d";
  }
  ASSERT_LT(MapPath(lower + "\\f.db").size(), size_t{PATH_MAX});

  ASSERT_TRUE(ForceDirectories(upper)) << GetLastError();
  EXPECT_TRUE(ForceDirectories(lower));
  File f;
  ASSERT_TRUE(f.Open(lower + "\\F.db", A::ReadWrite, C::CreateNew)) << GetLastError();
  ASSERT_EQ(f.Write("deep", 4), 4);
  f.Close();
  const std::string key = CanonicalPath(upper + "\\F.db");
  EXPECT_EQ(key, std::filesystem::canonical(dir.Path).string() + MapPath(upper + "\\F.db").substr(dir.Path.size()));
  EXPECT_EQ(CanonicalPath(lower + "\\f.db"), key);
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(upper + "\\*.DB", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "F.db");
  EXPECT_EQ(found[0].Size, 4);
  EXPECT_TRUE(RenameFile(upper + "\\F.db", upper + "\\G.db"));
  EXPECT_TRUE(DeleteFile(upper + "\\G.DB"));
  EXPECT_TRUE(RemoveDir(upper));
  EXPECT_FALSE(DirectoryExists(upper));
  RemoveChain(MapPath(ExtractFileDir(upper)), "D", kLevels - 1);
}

// The kernel takes no path of PATH_MAX bytes or more: such a name is
// refused before anything is done, however many components it has.
TEST_F(HostileNames, PathsBeyondTheSystemsLimitAreRefusedAsTooLong) {
  std::string deep = "T:";
  for (int i = 0; i < 20000; ++i) deep += "\\d";
  // Short components, so that only the whole length is too much: the Linux
  // path of the last name is exactly PATH_MAX bytes long.
  const size_t levels = (PATH_MAX - 200 - MapPath("T:\\x").size()) / 2;
  std::string base = "T:\\x";
  for (size_t i = 0; i < levels; ++i) base += "\\d";
  const std::string longest = base + "\\" + std::string(PATH_MAX - MapPath(base).size() - 1, 'n');
  ASSERT_EQ(MapPath(longest).size(), size_t{PATH_MAX});
  const std::string tooLong[] = {deep, deep + "\\f.db", longest};

  const auto before = Snapshot(dir.Path);
  for (const EntryPoint& entry : EveryEntryPoint("T:\\data\\b.db", "T:\\data\\moved")) {
    for (const std::string& name : tooLong) {
      SCOPED_TRACE(entry.label + " "s + std::to_string(name.size()));
      SetLastError(0);
      EXPECT_FALSE(entry.succeeds(name));
      if (entry.setsError) {
        EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
      }
      EXPECT_EQ(Snapshot(dir.Path), before);
    }
  }

  // One byte less is a name the kernel takes.
  const std::string fits = longest.substr(0, longest.size() - 1);
  ASSERT_TRUE(ForceDirectories(ExtractFileDir(fits))) << GetLastError();
  File f;
  EXPECT_TRUE(f.Open(fits, A::ReadWrite, C::CreateNew)) << GetLastError();
  f.Close();
  EXPECT_TRUE(FileExists(fits));
  EXPECT_TRUE(DeleteFile(fits));
  RemoveChain(MapPath(base), "d", levels);

  // A single component longer than the file system allows, where the file
  // system is asked.
  const std::string longName = "T:\\data\\" + std::string(NAME_MAX + 1, 'n');
  SetLastError(0);
  EXPECT_FALSE(Opens(longName, A::ReadWrite, C::CreateNew));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(ForceDirectories(longName + "\\below"));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
}  // namespace platform
