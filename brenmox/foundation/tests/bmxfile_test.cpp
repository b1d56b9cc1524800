/*
 * Checks how table file names are split, built and classified, and how the file helpers behave on
 * real files. The name tests compare strings only, so they can mix backslash, slash and
 * drive-colon paths on one platform. The last test works in a scratch directory, and its order
 * matters: the copy made first is later set read-only and then deleted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/paths.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

TEST(TableFileNamesTest, SplitsPathsIntoDirectoryNameAndExtension) {
  // The directory runs through the last slash, backslash or colon, and the extension starts at the
  // last dot after it. So a.b.dat keeps a.b as its name, and .hidden is all extension with an
  // empty name.
  struct Case {
    const char* Path;
    const char* Dir;
    const char* Name;
    const char* Ext;
  };
  const Case cases[] = {
      {"C:\\Data\\a.b.dat", "C:\\Data\\", "a.b", ".dat"},
      {"C:\\Data\\README", "C:\\Data\\", "README", ""},
      {"C:x.ind", "C:", "x", ".ind"},
      {"/srv/db/Kunden.rel", "/srv/db/", "Kunden", ".rel"},
      {"plain", "", "plain", ""},
      {".hidden", "", "", ".hidden"},
      {"d\\name.", "d\\", "name", "."},
      // The extension is cut to 16 characters.
      {"x.abcdefghijklmnopqrst", "", "x", ".abcdefghijklmno"},
  };
  for (const Case& c : cases) {
    std::string dir, name, ext;
    FSplit(c.Path, dir, name, ext);
    EXPECT_EQ(dir, c.Dir) << c.Path;
    EXPECT_EQ(name, c.Name) << c.Path;
    EXPECT_EQ(ext, c.Ext) << c.Path;
    EXPECT_EQ(F_Name(c.Path), c.Name) << c.Path;
  }
}

TEST(TableFileNamesTest, BuildsFileAndIndexNames) {
  // The old index form keeps eight characters of the table name, turning Customers into Customer.
  // MakeFileName and MakeOldIndexPathName use only the bare name from their second argument and
  // drop its directory and extension.
  struct Case {
    std::string Got;
    const char* Expected;
  };
  const Case cases[] = {
      {MakeOldIndexFileName("C:\\Data\\Customers.dat"), "Customer"},
      {MakeOldIndexFileName("Kunden.dat"), "Kunden"},
      {MakeOldIndexPathName("C:\\Data", "D:\\x\\Customers.dat", ".inr"), "C:\\Data\\Customer.inr"},
      {MakeNewIndexFileName("ByName", "Kunden"), "Kunden!ByName"},
      {MakeFileName("C:\\Data", "D:\\old\\Kunden.dat", ".mmo"), "C:\\Data\\Kunden.mmo"},
      {MakeFileName2("C:\\Data\\", "Kunden", ".blb"), "C:\\Data\\Kunden.blb"},
      {BmxIncludeTrailingDelimiter(""), ""},
      {BmxIncludeTrailingDelimiter("C:\\Data"), "C:\\Data\\"},
      {BmxIncludeTrailingDelimiter("C:\\Data\\"), "C:\\Data\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Got, c.Expected);
}

TEST(TableFileNamesTest, RelationTablesUseTheirOwnMultiUserFiles) {
  struct Case {
    const char* DataFile;
    const char* Container;
    const char* Lock;
    const char* Move;
    const char* Redo;
  };
  const Case cases[] = {
      {"C:\\Db\\Kunden.dat", "", "C:\\Db\\Kunden.net", "C:\\Db\\Kunden.mov", "C:\\Db\\Kunden.tra"},
      {"C:\\Db\\Kunden.rel", "", "C:\\Db\\Kunden.rnt", "C:\\Db\\Kunden.rmv", "C:\\Db\\Kunden.rtr"},
      {"C:\\Db\\Kunden.REL", "", "C:\\Db\\Kunden.rnt", "C:\\Db\\Kunden.rmv", "C:\\Db\\Kunden.rtr"},
      // A single-file database: the lock files lie beside the container,
      // the redo log in the container's root.
      {"Kunden.dat", "C:\\Db\\OLKEDaten1.bmxd", "C:\\Db\\OLKEDaten1!Kunden.net", "C:\\Db\\OLKEDaten1!Kunden.mov",
       "OLKEDaten1!Kunden.tra"},
  };
  for (const Case& c : cases) {
    // The data file's extension picks the set, regardless of case, and the container alone decides
    // the base names. With a container, an exclamation mark joins its name to the table's, so
    // tables in one container get separate files.
    const auto& ext = MultiUserExtensions(IsRelationDataFile(c.DataFile));
    const std::string table = F_Name(c.DataFile);
    const std::string lockBase = LockFileBaseName("C:\\Db", c.Container, table);
    const std::string redoBase = RedoLogBaseName("C:\\Db", c.Container, table);
    EXPECT_EQ(platform::ChangeFileExt(lockBase, ext.Lock), c.Lock) << c.DataFile;
    EXPECT_EQ(platform::ChangeFileExt(lockBase, ext.Move), c.Move) << c.DataFile;
    EXPECT_EQ(platform::ChangeFileExt(redoBase, ext.Redo), c.Redo) << c.DataFile;
  }
}

TEST(TableFileNamesTest, TellsExtensionsAndBlobFormats) {
  // Case does not matter, and only the file name's last extension counts, so neither .dat.bak nor
  // a directory called Db.dat matches.
  EXPECT_TRUE(TestExt("C:\\Db\\x.DAT", DatExt));
  EXPECT_FALSE(TestExt("C:\\Db\\x.dat.bak", DatExt));
  EXPECT_FALSE(TestExt("C:\\Db.dat\\x", DatExt));
  // The extension alone decides the format. Emf shares tbfWMF, and an extension that is not
  // recognised, such as png, gives tbfUnknown.
  struct Case {
    const char* Name;
    TBmxBlobFormat Format;
  };
  const Case cases[] = {
      {"photo.Jpeg", tbfJPG}, {"a.jpg", tbfJPG}, {"b.BMP", tbfBMP}, {"b.dib", tbfBMP}, {"c.pcx", tbfPCX},
      {"d.wav", tbfWAV},      {"e.emf", tbfWMF}, {"e.WMF", tbfWMF}, {"f.gif", tbfGIF}, {"noext", tbfUnknown},
      {"g.png", tbfUnknown},  {"dir.gif\\file", tbfUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(DetermineBlobFormat(c.Name), c.Format) << c.Name;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TableFileNamesTest, FileHelpersWorkOnDiskFiles) {
  ScratchDir dir;
  const std::string file = dir.Write("Kunden.dat", "content");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_TRUE(Existiert(file));
  EXPECT_FALSE(Existiert(dir / "sub"));
  EXPECT_FALSE(Existiert(dir / "missing.dat"));

  EXPECT_EQ(CopyFile(file, dir / "copy.dat"), 0);
  // The old content is longer than the new, so a copy that did not truncate the target would leave
  // its tail behind.
  dir.Write("over.dat", "a much longer old content");
  EXPECT_EQ(CopyFile(file, dir / "over.dat"), 0);
  EXPECT_EQ(ReadAll(dir / "over.dat"), "content");
  // Failure codes differ by function: for a missing file CopyFile returns 101, GetFAttr and
  // DelFile return 2, and SetFAttr returns 65533.
  EXPECT_EQ(CopyFile(dir / "missing.dat", dir / "x.dat"), 101);

  int32_t attr = 0;
  ASSERT_EQ(SetFAttr(dir / "copy.dat", faReadOnly), 0);
  ASSERT_EQ(GetFAttr(dir / "copy.dat", attr), 0);
  // Only the read-only bit is tested, since other attribute bits may be set as well.
  EXPECT_NE(attr & faReadOnly, 0);
  EXPECT_EQ(GetFAttr(dir / "missing.dat", attr), 2);
  EXPECT_EQ(SetFAttr(dir / "missing.dat", 0), 65533);
  // A read-only file goes too.
  EXPECT_EQ(DelFile(dir / "copy.dat"), 0);
  EXPECT_FALSE(Existiert(dir / "copy.dat"));
  EXPECT_EQ(DelFile(dir / "copy.dat"), 2);

  EXPECT_FALSE(LoadPath().empty());
  // The closing slash lets a file name be appended directly.
  EXPECT_EQ(LoadPath().back(), '/');
  EXPECT_EQ(FExpand("/a/./b/../c.dat"), "/a/c.dat");
}

}  // namespace
}  // namespace brenmox
