/*
 * Pins down how system paths with backslashes and drive letters become Linux paths, how names are
 * found on disk whatever their case, and how names are compared, masked and split. Tests that
 * touch the disk build their own tree in a ScratchDir, and drive roots are set through environment
 * variables that ScopedEnv puts back. Lookup results are checked for their exact spelling, because
 * the caller opens the returned string. The purely textual functions are checked against tables of
 * literals.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/lasterror.h"
#include "platform/tests/scratch_dir.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

struct MapCase {
  const char* driveC;  // TESSARINE_DRIVE_C, or nullptr when unset
  const char* system;
  const char* linux;
};

TEST(FilesPaths, MapsSystemPathsToLinuxPaths) {
  const MapCase cases[] = {
      {nullptr, "dir\\sub\\file.dat", "dir/sub/file.dat"},
      {nullptr, "dir/sub\\file.dat", "dir/sub/file.dat"},
      {nullptr, "dir\\\\file", "dir/file"},
      {nullptr, "..\\up\\file", "../up/file"},
      {nullptr, "\\root\\file", "/root/file"},
      {nullptr, "dir\\", "dir/"},
      {nullptr, "", ""},
      {nullptr, "C:\\data\\x.db", "/data/x.db"},
      {nullptr, "C:\\", "/"},
      {"", "C:\\data", "/data"},
      {"/srv/c", "C:\\data\\x.db", "/srv/c/data/x.db"},
      {"/srv/c", "c:\\data\\x.db", "/srv/c/data/x.db"},
      {"/srv/c/", "C:/data", "/srv/c/data"},
      {"/srv/c", "C:", "/srv/c"},
      {"/srv/c", "C:\\", "/srv/c"},
      {"/srv/c", "C:\\dir\\", "/srv/c/dir/"},
      {"/srv/c", "C:name.txt", "/srv/c/name.txt"},
      {"/srv/c", "C:\\a\\.\\b\\..\\c", "/srv/c/a/c"},
      {"/srv/c", "C:\\..\\..\\etc\\passwd", "/srv/c/etc/passwd"},
      {"/srv/c", "D:\\other", "/other"},
  };
  for (const MapCase& c : cases) {
    ScopedEnv drive("TESSARINE_DRIVE_C", c.driveC);
    // The D: row expects plain /other, so a value inherited from the surrounding environment must
    // be out of the way.
    ScopedEnv otherDrive("TESSARINE_DRIVE_D", nullptr);
    EXPECT_EQ(MapPath(c.system), c.linux) << c.system << " with drive C at " << (c.driveC ? c.driveC : "(unset)");
  }
}

TEST(FilesPaths, FindsExistingNamesIgnoringCase) {
  ScratchDir dir;
  dir.Write("Data/Sub/File.DAT", "x");
  dir.Write("Data/\xC3\x84rger.txt", "x");  // "Ärger.txt" in UTF-8

  EXPECT_EQ(ResolveExistingPath(dir / "data/SUB/file.dat"), dir / "Data/Sub/File.DAT");
  EXPECT_EQ(ResolveExistingPath(dir / "DATA/sub/"), dir / "Data/Sub/");
  EXPECT_EQ(ResolveExistingPath(dir / "data/\xC3\xA4RGER.TXT"), dir / "Data/\xC3\x84rger.txt");
  // A name that arrives as Windows-1252 bytes still finds its UTF-8 file.
  EXPECT_EQ(ResolveExistingPath(dir / "data/\xE4rger.txt"), dir / "Data/\xC3\x84rger.txt");
}

TEST(FilesPaths, KeepsNamesItCannotResolveUniquely) {
  ScratchDir dir;
  // These pairs need a file system that keeps names differing in case apart.
  dir.Write("Data/a.txt");
  dir.Write("Data/A.TXT");
  dir.Write("Data/b.txt");
  dir.Write("Data/B.txt");

  // Two candidates: nothing is guessed, the open fails as it should.
  EXPECT_EQ(ResolveExistingPath(dir / "data/A.txt"), dir / "Data/A.txt");
  // The exact name wins over its other-case twin.
  EXPECT_EQ(ResolveExistingPath(dir / "data/B.txt"), dir / "Data/B.txt");
  // A new name keeps its spelling, in the directory as found on disk.
  EXPECT_EQ(ResolveExistingPath(dir / "DATA/New.Txt"), dir / "Data/New.Txt");
  // The lookup ends at the missing directory, so the rest keeps its spelling, although a Data
  // exists one level higher.
  EXPECT_EQ(ResolveExistingPath(dir / "missing/DATA"), dir / "missing/DATA");
}

TEST(FilesPaths, ANameInADirectorySpelledAsOnDiskResolvesAsAWalkOfEveryComponentDoes) {
  ScratchDir dir;
  dir.Write("Data/File.DAT");
  dir.Write("Data/a.txt");
  dir.Write("Data/A.TXT");
  dir.Write("Data/\xC3\x84rger.txt");
  struct Case {
    std::string Name;
    std::string OnDisk;
    PathLookup Lookup;
  };
  // a.TXT equals neither a.txt nor A.TXT exactly and both match without case, hence Ambiguous with
  // the spelling kept. File.DAT/more asks for a name inside a regular file, which is reported as
  // Unreadable rather than Missing.
  const Case cases[] = {
      {"File.DAT", "File.DAT", PathLookup::Found},
      {"file.dat", "File.DAT", PathLookup::Found},
      {"a.TXT", "a.TXT", PathLookup::Ambiguous},
      {"new.txt", "new.txt", PathLookup::Missing},
      {"\xC3\xA4RGER.TXT", "\xC3\x84rger.txt", PathLookup::Found},
      {"\xE4rger.txt", "\xC3\x84rger.txt", PathLookup::Found},
      {"File.DAT/more", "File.DAT/more", PathLookup::Unreadable},
  };
  for (const Case& c : cases) {
    // "Data" is spelled as on disk; "DATA" makes every component be looked
    // up one after the other.
    const ResolvedPath direct = ResolvePath(dir / ("Data/" + c.Name));
    const ResolvedPath walked = ResolvePath(dir / ("DATA/" + c.Name));
    EXPECT_EQ(direct.Path, dir / ("Data/" + c.OnDisk)) << c.Name;
    EXPECT_EQ(direct.Lookup, c.Lookup) << c.Name;
    EXPECT_EQ(walked.Path, direct.Path) << c.Name;
    EXPECT_EQ(walked.Lookup, direct.Lookup) << c.Name;
    EXPECT_EQ(walked.StoppedAtLast, direct.StoppedAtLast) << c.Name;
    // In each failing row it is the last component that cannot be resolved, for File.DAT/more the
    // name "more", so here the flag is the exact opposite of Found.
    EXPECT_EQ(direct.StoppedAtLast, c.Lookup != PathLookup::Found) << c.Name;
  }
}

TEST(FilesPaths, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  ScratchDir dir;
  dir.Write("Sub/Name.txt");
  // The working directory belongs to the whole process, so both results are collected first and
  // the old directory is restored before the checks and before ScratchDir removes its tree.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);
  const std::string resolved = ResolveExistingPath("sub/name.TXT");
  const std::string dotted = ResolveExistingPath("./SUB/../sub/NAME.txt");
  std::filesystem::current_path(previous);
  EXPECT_EQ(resolved, "Sub/Name.txt");
  // The dots stay in the result, and a name cancelled by ".." is still corrected to its spelling
  // on disk.
  EXPECT_EQ(dotted, "./Sub/../Sub/Name.txt");
}

TEST(FilesPaths, GivesOneIdentityToEverySpellingOfAFile) {
  ScratchDir dir;
  const std::string file = dir.Write("Store/Table.DB", "x");
  std::filesystem::create_directory_symlink(dir / "Store", dir / "link");
  const std::string key = CanonicalPath(file);
  // Without this, a CanonicalPath that failed for each spelling would return equal empty strings
  // and pass the comparisons below.
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(CanonicalPath(dir / "store/table.db"), key);
  EXPECT_EQ(CanonicalPath(dir / "LINK/./TABLE.db"), key);
  EXPECT_EQ(CanonicalPath(dir / "Store/../store/Table.db"), key);

  // Sends drive Q to the scratch directory, so the last spelling has to pass through drive
  // mapping, backslashes and case lookup before it reaches the same key.
  ScopedEnv drive("TESSARINE_DRIVE_Q", dir.Path.c_str());
  EXPECT_EQ(CanonicalPath("q:\\STORE\\table.db"), key);
}

TEST(FilesPaths, CanonicalPathOfAMissingFileIsEmptyWithError) {
  ScratchDir dir;
  // Cleared first, so that the number read below must come from this call.
  SetLastError(0);
  EXPECT_EQ(CanonicalPath(dir / "nothing.db"), "");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CanonicalPath(dir / "nowhere/nothing.db"), "");
  // A missing directory on the way is told apart from a missing last name.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FilesPaths, ComparesNamesIgnoringCaseAsWindowsDoes) {
  EXPECT_TRUE(SameNameIgnoringCase("README.TXT", "readme.txt"));
  // The literals are split because a hex escape swallows each hex digit after it: \x9CBER would
  // take B and E into the number.
  EXPECT_TRUE(SameNameIgnoringCase("\xC3\x9C" "BER", "\xC3\xBC" "ber"));          // Über
  EXPECT_TRUE(SameNameIgnoringCase("\xC5\xA0" "KODA", "\xC5\xA1" "koda"));        // Škoda
  EXPECT_TRUE(SameNameIgnoringCase("\xC5\xB8", "\xC3\xBF"));                      // Ÿ ÿ
  // Windows-1252 bytes that are not UTF-8 are read as that code page.
  EXPECT_TRUE(SameNameIgnoringCase("\x8A" "KODA", "\xC5\xA1" "koda"));           // Škoda
  EXPECT_TRUE(SameNameIgnoringCase("\x9F", "\xC3\xBF"));                        // Ÿ ÿ
  EXPECT_TRUE(SameNameIgnoringCase("\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"));  // МИР мир
  // Characters are compared one to one, so the sharp s does not match the two letters SS.
  EXPECT_FALSE(SameNameIgnoringCase("stra\xC3\x9F" "e", "STRASSE"));
  // The two signs are U+00D7 and U+00F7, 0x20 apart like the letter pairs around them, so a plain
  // offset rule would wrongly join them.
  EXPECT_FALSE(SameNameIgnoringCase("\xC3\x97", "\xC3\xB7"));                     // × is not a letter
  EXPECT_FALSE(SameNameIgnoringCase("a.txt", "a.txt "));
}

TEST(FilesPaths, MatchesWildcardMasksIgnoringCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  };
  // The mask *.* also takes names without a dot, while *. takes only those. A question mark stands
  // for exactly one character: a?c.db refuses ac.db, and LOG?.* refuses log12.txt.
  const Case cases[] = {
      {"FILE.DAT", "*.dat", true},  {"x.datx", "*.dat", false},   {"a.b.c", "*.c", true},
      {"file", "*.*", true},        {"file", "*.", true},         {"file.x", "*.", false},
      {"abc.db", "a?c.DB", true},   {"ac.db", "a?c.db", false},   {"abc", "*", true},
      {"\xC3\x84rger.txt", "\xC3\xA4*", true},                    {"log1.txt", "LOG?.*", true},
      {"log12.txt", "LOG?.*", false}, {"x", "*x*", true},          {"", "*", true},
      {"*\x8F", "*", true},  // a star in a name on disk is only a character
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
}

TEST(FilesPaths, SplitsSystemPathsAsTheClassicHelpersDo) {
  struct Case {
    const char* path;
    const char* filePath;
    const char* fileDir;
    const char* fileName;
    const char* fileExt;
    const char* withBak;
  };
  const Case cases[] = {
      {"C:\\data\\file.dat", "C:\\data\\", "C:\\data", "file.dat", ".dat", "C:\\data\\file.bak"},
      {"/home/u/archive.tar.gz", "/home/u/", "/home/u", "archive.tar.gz", ".gz", "/home/u/archive.tar.bak"},
      {"dir.v2\\README", "dir.v2\\", "dir.v2", "README", "", "dir.v2\\README.bak"},
      {"C:file.txt", "C:", "C:", "file.txt", ".txt", "C:file.bak"},
      {"C:\\", "C:\\", "C:\\", "", "", "C:\\.bak"},
      {"/file", "/", "/", "file", "", "/file.bak"},
      {"name", "", "", "name", "", "name.bak"},
      {".profile", "", "", ".profile", ".profile", ".bak"},
      {"/tmp/a:b", "/tmp/", "/tmp", "a:b", "", "/tmp/a:b.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.filePath);
    EXPECT_EQ(ExtractFileDir(c.path), c.fileDir);
    EXPECT_EQ(ExtractFileName(c.path), c.fileName);
    EXPECT_EQ(ExtractFileExt(c.path), c.fileExt);
    EXPECT_EQ(ChangeFileExt(c.path, ".bak"), c.withBak);
  }
  // An empty extension removes the old one together with its dot.
  EXPECT_EQ(ChangeFileExt("C:\\data\\file.dat", ""), "C:\\data\\file");
}

TEST(FilesPaths, AddsAndRemovesTrailingDelimiters) {
  // In these rows the added delimiter follows the path: a backslash after C:\data, a slash where
  // the path already holds one, even mixed with backslashes, and a slash for the empty path. A
  // path that ends in either kind is left alone.
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\data"), "C:\\data\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/x"), "/x/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("x/"), "x/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("x\\"), "x\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a\\b/c"), "a\\b/c/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("C:\\data\\"), "C:\\data");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/x"), "/x");
}

}  // namespace
}  // namespace platform
