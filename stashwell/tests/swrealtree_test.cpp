// What a backup of a real Linux machine meets, through the ZIP component
// with its real compressors: files of 4 GiB, names longer than 255
// characters, names that differ only in case or that Windows-1252 cannot
// spell, the archive inside the directory it backs up, links, and the
// archives other programs write (long comments, data in front, Zip64).
// Archives are checked with Info-ZIP and Python's zipfile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/volume.h"
#include "stashwell/swzipkit.h"
#include "stashwell/tests/swfulldisk.h"

namespace stashwell {
namespace {

namespace fs = std::filesystem;

int RunTool(const std::string& cmd) {
  int rc = std::system(("timeout 120 " + cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = char((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

struct Failure {
  std::string name;
  TSwProcessType type;
  int32_t code;
  std::string text;
};

class SwRealTree : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("swreal-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "src");
    fs::create_directories(Dir / "out");
  }
  void TearDown() override { fs::remove_all(Dir); }

  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories((Dir / "src" / rel).parent_path());
    std::ofstream(Dir / "src" / rel, std::ios::binary) << data;
  }
  void Record(TSwZipKit& kit) {
    kit.OnProcessItemFailure = [this, &kit](TSwObject*, TSwArchiveItem* item, TSwProcessType t, TSwErrorClass,
                                            int32_t code) {
      Failures.push_back({item->GetExactName(), t, code, kit.Archive()->ItemFailureText()});
    };
  }
  // A backup of src, recursing, the way the window makes one.
  void Backup(const fs::path& zip, const std::function<void(TSwZipKit&)>& before = nullptr) {
    TSwZipKit kit;
    Record(kit);
    kit.SetBaseDirectory((Dir / "src").string());
    kit.SetStoreOptions(kit.GetStoreOptions() | soRecurse);
    kit.NewArchive(zip.string());
    if (before) before(kit);
    kit.AddMatching("*.*", 63);
    kit.Commit();
    kit.Detach();
  }
  void Restore(const fs::path& zip, const std::function<void(TSwZipKit&)>& before = nullptr) {
    TSwZipKit kit;
    Record(kit);
    kit.SetExtractOptions(eoCreateDirs | eoRestorePath);
    kit.SetFileName(zip.string());
    kit.SetBaseDirectory((Dir / "out").string());
    if (before) before(kit);
    kit.ExtractMatching("*.*");
    kit.Detach();
  }
  // The names Python's zipfile reads from the archive, sorted, one a line.
  std::string PythonNames(const fs::path& zip) {
    fs::path list = Dir / "names.txt";
    std::ofstream(Dir / "names.py") << "import zipfile,sys\n"
                                       "n=sorted(zipfile.ZipFile(sys.argv[1]).namelist())\n"
                                       "open(sys.argv[2],'w',encoding='utf-8').write(''.join(x+'\\n' for x in n))\n";
    EXPECT_EQ(RunTool("python3 " + (Dir / "names.py").string() + " '" + zip.string() + "' " + list.string()), 0);
    return ReadFile(list);
  }
  void Python(const std::string& script, const std::string& args) {
    std::ofstream(Dir / "make.py") << script;
    ASSERT_EQ(RunTool("python3 " + (Dir / "make.py").string() + " " + args), 0);
  }

  fs::path Dir;
  std::vector<Failure> Failures;
  static inline int Counter = 0;
};

// The format's sizes and offsets have 32 bits. A file of 4 GiB (a sparse
// one here) used to be stored cut to its size modulo 4 GiB under a CRC of
// the cut data, and the backup ended as a success; an archive that would
// pass 4 GiB would have had offsets that wrap. Either entry is left out and
// named; the archive around it stays whole.
TEST_F(SwRealTree, EntriesTheFormatCannotHoldAreLeftOutAndNamed) {
  struct Case {
    const char* what;
    uint64_t sizeLimit;  // of the archive; the format's own unless lowered
    int32_t code;
  } cases[] = {
      {"a file of 4 GiB", 0xFFFFFFFFu, 30},
      {"an archive that would pass its limit", 30000, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Dir / "src");
    Failures.clear();
    Write("a.txt", Noise(2000, 1));
    Write("c.txt", "small");
    if (c.code == 30) {
      std::ofstream(Dir / "src" / "b.bin").close();
      fs::resize_file(Dir / "src" / "b.bin", uint64_t(1) << 32);
    } else {
      Write("b.bin", Noise(50000, 2));
    }
    fs::path zip = Dir / "t.zip";
    Backup(zip, [&](TSwZipKit& kit) { kit.Archive()->FSizeLimit = c.sizeLimit; });
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].name, "b.bin");
    EXPECT_EQ(Failures[0].code, c.code);
    EXPECT_NE(Failures[0].text.find("4 GiB"), std::string::npos) << Failures[0].text;
    // The run left an item out: what it saved is beside the archive's name,
    // which a complete backup alone may take.
    const fs::path saved = Dir / "t.incomplete.zip";
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(RunTool("unzip -t " + saved.string()), 0);
    EXPECT_EQ(PythonNames(saved), "a.txt\nc.txt\n");
    EXPECT_LE(fs::file_size(saved), c.sizeLimit);
    fs::remove(saved);
  }
}

// Five nested directories of 62 characters and a file: the name used to be
// cut at 255 characters on restore, the cut directory level became a file
// holding the data. The whole name is restored; a name the file system
// cannot hold (a level of 300 characters) fails alone, with the reason.
TEST_F(SwRealTree, RestoresWholeLongNamesAndRefusesOnlyThoseTheFileSystemCannotHold) {
  std::string deep;
  for (char c = 'a'; c < 'f'; ++c) deep += std::string(62, c) + "/";
  deep += "file.txt";
  const std::string tooLong = "d/" + std::string(300, 'x') + ".txt";
  ASSERT_GT(deep.size(), 255u);
  fs::path zip = Dir / "long.zip";
  Python("import zipfile,sys\n"
         "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
         "  z.writestr(sys.argv[2],'deep data')\n"
         "  z.writestr(sys.argv[3],'too long')\n"
         "  z.writestr('after.txt','after')\n",
         zip.string() + " " + deep + " " + tooLong);
  Restore(zip);
  EXPECT_EQ(ReadFile(Dir / "out" / deep), "deep data");
  EXPECT_EQ(ReadFile(Dir / "out" / "after.txt"), "after");
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0].name, tooLong);
  EXPECT_NE(Failures[0].text.find("File name too long"), std::string::npos) << Failures[0].text;
  // Nothing was written under a shortened name.
  for (auto& e : fs::recursive_directory_iterator(Dir / "out"))
    if (e.is_regular_file()) {
      EXPECT_TRUE(e.path().filename() == "file.txt" || e.path().filename() == "after.txt") << e.path();
    }
}

// "a.txt" and "A.txt" are two files on Linux; one of them used to be left
// out as a duplicate without a word, and a restore would have written both
// into one file.
TEST_F(SwRealTree, NamesThatDifferOnlyInCaseAreTwoFiles) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "lower"}, {"A.txt", "upper"}, {"Dir/x.txt", "in Dir"}, {"dir/x.txt", "in dir"}};
  for (auto& [n, d] : files) Write(n, d);
  fs::path zip = Dir / "case.zip";
  Backup(zip);
  EXPECT_TRUE(Failures.empty());
  EXPECT_EQ(PythonNames(zip), "A.txt\nDir/x.txt\na.txt\ndir/x.txt\n");
  Restore(zip);
  EXPECT_TRUE(Failures.empty());
  for (auto& [n, d] : files) EXPECT_EQ(ReadFile(Dir / "out" / n), d) << n;
}

// Names are bytes on Linux, normally UTF-8. A name Windows-1252 cannot
// spell (Japanese, Greek, Cyrillic) used to become "?" on the way and its
// file, or its whole directory, was missed; a name that is not UTF-8 at all
// is stored as its bytes and comes back byte for byte.
TEST_F(SwRealTree, NamesWindows1252CannotSpellAreKept) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\xe6\x97\xa5\xe6\x9c\xac/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "japanese"},
      {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", "greek"},
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt", "cyrillic"},
      {"plain.txt", "plain"},
  };
  for (auto& [n, d] : files) Write(n, d);
  Write("latin1 \xe9t\xe9.txt", "not utf-8");
  fs::path zip = Dir / "names.zip";
  Backup(zip);
  EXPECT_TRUE(Failures.empty());
  EXPECT_EQ(RunTool("unzip -t " + zip.string()), 0);
  std::string names = PythonNames(zip);
  for (auto& [n, d] : files) EXPECT_NE(names.find(n + "\n"), std::string::npos) << n;
  Restore(zip);
  EXPECT_TRUE(Failures.empty());
  for (auto& [n, d] : files) EXPECT_EQ(ReadFile(Dir / "out" / n), d) << n;
  EXPECT_EQ(ReadFile(Dir / "out" / "latin1 \xe9t\xe9.txt"), "not utf-8");
  EXPECT_FALSE(fs::exists(Dir / "out" / "latin1 \xc3\xa9t\xc3\xa9.txt"));
}

// An archive kept in the directory it backs up used to be added to itself
// (as an empty entry that then failed to restore). Neither a new archive
// nor the old one it replaces is ever an entry.
TEST_F(SwRealTree, ArchiveInsideItsBaseDirectoryIsNotBackedUpIntoItself) {
  Write("a.txt", "alpha");
  Write("sub/b.txt", "beta");
  fs::path zip = Dir / "src" / "backup.zip";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Backup(zip);
    EXPECT_TRUE(Failures.empty());
    EXPECT_EQ(PythonNames(zip), "a.txt\nsub/b.txt\n");
  }
  EXPECT_EQ(RunTool("unzip -t " + zip.string()), 0);
  Restore(zip);
  EXPECT_TRUE(Failures.empty());
  EXPECT_EQ(ReadFile(Dir / "out" / "sub" / "b.txt"), "beta");
}

// The backup never follows a link to a directory (a cycle would make it
// endless), nor reads a pipe or a device (it would wait for ever, or never
// reach the end): both are passed over and named. A link entry of a Unix
// archive (zip -y) holds the link's target as its data: it used to be
// restored as a text file holding that path. It is refused; the program
// makes no links.
TEST_F(SwRealTree, LinksAndSpecialFilesAreNeverFollowedNorMade) {
  Write("real/a.txt", "alpha");
  fs::create_directory_symlink(Dir / "src" / "real", Dir / "src" / "dirlink");
  fs::create_symlink("real/a.txt", Dir / "src" / "filelink.txt");
  ASSERT_EQ(mkfifo((Dir / "src" / "pipe").c_str(), 0600), 0);
  std::vector<std::pair<std::string, std::string>> skipped;
  fs::path zip = Dir / "ours.zip";
  Backup(zip, [&](TSwZipKit& kit) {
    kit.OnSkippedFile = [&](TSwObject*, const std::string& path, const std::string& reason, bool) {
      skipped.push_back({path, reason});
    };
  });
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {(Dir / "src" / "dirlink").string(), "a link to a directory, which the backup does not follow"},
                         {(Dir / "src" / "pipe").string(), "not a regular file (a device, pipe or socket)"}}));
  // A link to a file is saved as the file it leads to.
  EXPECT_EQ(PythonNames(zip), "filelink.txt\nreal/a.txt\n");
  fs::remove(Dir / "src" / "pipe");

  fs::path unixZip = Dir / "unix.zip";
  ASSERT_EQ(RunTool("sh -c 'cd " + (Dir / "src").string() + " && zip -q -r -y " + unixZip.string() + " .'"), 0);
  Restore(unixZip);
  std::vector<std::pair<std::string, int32_t>> failed;
  for (auto& f : Failures) failed.push_back({f.name, f.code});
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, int32_t>>{{"dirlink", 32}, {"filelink.txt", 32}}));
  EXPECT_EQ(ReadFile(Dir / "out" / "real" / "a.txt"), "alpha");
  struct stat st;
  EXPECT_NE(lstat((Dir / "out" / "filelink.txt").c_str(), &st), 0);
  EXPECT_NE(lstat((Dir / "out" / "dirlink").c_str(), &st), 0);
}

// Archives other programs write: the end record is found by the format's
// own rule (its comment length, up to 65,535 bytes back), data in front of
// the first entry is accepted, and a Zip64 end record is read for its
// counts, while an entry whose real sizes or offset stand only in a Zip64
// extra field (which this program does not read) fails alone with a
// message that says so.
TEST_F(SwRealTree, ReadsTheArchiveFormsOtherProgramsWrite) {
  const std::string make =
      "import zipfile,sys,struct\n"
      "kind,path=sys.argv[1],sys.argv[2]\n"
      "if kind=='zip64':\n"
      "  zipfile.ZIP64_LIMIT=1\n"
      "with zipfile.ZipFile(path,'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('a.txt','alpha'*100)\n"
      "  z.writestr('sub/b.txt','beta')\n"
      "  if kind=='comment': z.comment=b'c'*5000\n"
      "if kind=='prefix':\n"
      "  d=open(path,'rb').read(); open(path,'wb').write(b'#!/bin/sh\\nexit 0\\n'+b'\\0'*3000+d)\n"
      "if kind=='zip64-entry':\n"
      "  # One stored entry whose central header sends the reader to a Zip64\n"
      "  # extra field for its size; no Zip64 end records.\n"
      "  data=b'gamma'; crc=zipfile.crc32(data); name=b'c.txt'\n"
      "  d=open(path,'rb').read()\n"
      "  e=d.rfind(b'PK\\x05\\x06'); n,size,off=struct.unpack('<HII',d[e+10:e+20])\n"
      "  body=d[:off]; cd=d[off:off+size]\n"
      "  lextra=struct.pack('<HHQQ',1,16,len(data),len(data))\n"
      "  local=struct.pack('<IHHHHHIIIHH',0x04034b50,45,0,0,0,0x21,crc,0xFFFFFFFF,0xFFFFFFFF,len(name),len(lextra))+name+lextra+data\n"
      "  cextra=struct.pack('<HHQ',1,8,len(data))\n"
      "  cen=struct.pack('<IHHHHHHIIIHHHHHII',0x02014b50,45,45,0,0,0,0x21,crc,len(data),0xFFFFFFFF,len(name),len(cextra),0,0,0,0,len(body))+name+cextra\n"
      "  newoff=len(body)+len(local)\n"
      "  end=struct.pack('<IHHHHIIH',0x06054b50,0,0,n+1,n+1,size+len(cen),newoff,0)\n"
      "  open(path,'wb').write(body+local+cd+cen+end)\n";
  struct Case {
    const char* kind;
    std::vector<std::string> refused;  // entries that fail with code 37 (Zip64 fields)
  } cases[] = {
      {"comment", {}},
      {"prefix", {}},
      // Python writes Zip64 end records here and sends the reader to a Zip64
      // extra field for the sizes of every entry.
      {"zip64", {"a.txt", "sub/b.txt"}},
      {"zip64-entry", {"c.txt"}},
  };
  const std::string alpha = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "alpha";
    return s;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    Failures.clear();
    fs::path zip = Dir / (std::string(c.kind) + ".zip");
    Python(make, std::string(c.kind) + " " + zip.string());
    EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" " +
                      zip.string()),
              0)
        << "the fixture itself";
    Restore(zip);
    std::vector<std::string> refused;
    for (const auto& f : Failures) {
      EXPECT_EQ(f.code, 37) << f.name;
      EXPECT_EQ(f.text, "Cannot extract file - the entry uses Zip64 extensions, which this program does not read")
          << f.name;
      refused.push_back(f.name);
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, c.refused);
    auto isRefused = [&](const char* name) { return std::find(refused.begin(), refused.end(), name) != refused.end(); };
    if (isRefused("a.txt")) EXPECT_FALSE(fs::exists(Dir / "out" / "a.txt"));
    else EXPECT_EQ(ReadFile(Dir / "out" / "a.txt"), alpha);
    if (isRefused("sub/b.txt")) EXPECT_FALSE(fs::exists(Dir / "out" / "sub" / "b.txt"));
    else EXPECT_EQ(ReadFile(Dir / "out" / "sub" / "b.txt"), "beta");
    EXPECT_FALSE(fs::exists(Dir / "out" / "c.txt"));
  }
}

// The end record counts entries in 16 bits. A backup of more than 65,535
// files used to write the count cut to 16 bits (70,000 became 4,464), so a
// reader that trusts the end record saw a fraction of the archive; now the
// end record holds 0xFFFF and a Zip64 end record the real counts. Archives
// of other programs with such records are read whole, and a Zip64 end record
// that places the directory beyond 4 GiB is refused, not misread.
TEST_F(SwRealTree, MoreThan65535EntriesAreCountedInAZip64EndRecord) {
  constexpr int kFiles = 65537;
  for (int d = 0; d < 66; ++d) fs::create_directories(Dir / "src" / ("d" + std::to_string(d)));
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(Dir / "src" / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i)), std::ios::binary)
        << (i % 1000 == 999 ? std::to_string(i) : std::string());
  }
  fs::path ours = Dir / "ours.zip";
  Backup(ours);
  EXPECT_TRUE(Failures.empty());
  // The counts as a reader that believes the end records sees them.
  const std::string counts =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read(); e=d.rfind(b'PK\\x05\\x06')\n"
      "ondisk,total=struct.unpack('<HH',d[e+8:e+12])\n"
      "if total==0xFFFF:\n"
      "  assert d[e-20:e-16]==b'PK\\x06\\x07'\n"
      "  z=struct.unpack('<Q',d[e-12:e-4])[0]\n"
      "  assert d[z:z+4]==b'PK\\x06\\x06'\n"
      "  ondisk,total=struct.unpack('<QQ',d[z+24:z+40])\n"
      "sys.exit(0 if (ondisk,total)==(int(sys.argv[2]),)*2 else 1)\n";
  std::ofstream(Dir / "counts.py") << counts;
  EXPECT_EQ(RunTool("python3 " + (Dir / "counts.py").string() + " " + ours.string() + " " + std::to_string(kFiles)), 0);
  EXPECT_EQ(RunTool("unzip -tqq " + ours.string()), 0);
  EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                    "sys.exit(z.testzip() is not None or len(z.infolist())!=int(sys.argv[2]))\" " +
                    ours.string() + " " + std::to_string(kFiles)),
            0);
  // Python's zipfile writes the same records for as many entries.
  fs::path theirs = Dir / "theirs.zip";
  Python("import zipfile,sys\n"
         "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
         "  for i in range(int(sys.argv[2])): z.writestr('d%d/f%d' % (i//1000, i), str(i) if i%1000==999 else '')\n",
         theirs.string() + " " + std::to_string(kFiles));
  const std::string beyond = (Dir / "beyond.zip").string();
  Python("import sys\n"
         "d=bytearray(open(sys.argv[1],'rb').read()); e=d.rfind(b'PK\\x06\\x06')\n"
         "d[e+48:e+56]=(5<<32).to_bytes(8,'little'); open(sys.argv[2],'wb').write(d)\n",
         theirs.string() + " " + beyond);
  for (const fs::path& zip : {ours, theirs}) {
    SCOPED_TRACE(zip.filename().string());
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    Failures.clear();
    TSwZipKit kit;
    kit.SetFileName(zip.string());
    ASSERT_NE(kit.Archive(), nullptr);
    EXPECT_EQ(kit.Archive()->Count(), kFiles);
    kit.Detach();
    Restore(zip);
    EXPECT_TRUE(Failures.empty());
    EXPECT_EQ(ReadFile(Dir / "out" / "d65" / "f65536"), "");
    EXPECT_EQ(ReadFile(Dir / "out" / "d64" / "f64999"), "64999");
  }
  TSwZipKit kit;
  try {
    kit.SetFileName(beyond);
    FAIL() << "opened";
  } catch (const ESwZip64& e) {
    EXPECT_STREQ(e.what(), "Zip64 archives are not supported");
  }
}

// On a fixed disk a new archive is written beside the old one and takes its
// place only when complete. The backup used to delete the old archive
// first, so a full disk left nothing but a truncated archive. Here the disk
// refuses every write after the first, second, ... one in turn: each time
// the old archive stays byte for byte, no temporary file stays behind, and
// the error names the archive and the reason.
TEST_F(SwRealTree, FullDiskLeavesTheOldArchiveAsItWas) {
  fs::create_directories(Dir / "disk");
  fs::path zip = Dir / "disk" / "backup.zip";
  Write("old.txt", "the last good backup");
  Backup(zip);
  const std::string old = ReadFile(zip);
  ASSERT_FALSE(old.empty());
  fs::remove(Dir / "src" / "old.txt");
  for (int i = 0; i < 40; ++i) Write("f" + std::to_string(i) + ".bin", Noise(30000, uint32_t(i)));

  testhooks::FullDiskVolumeService disk((Dir / "disk").string(), int64_t(1) << 30);
  platform::SetVolumeService(&disk);
  bool completed = false;
  for (int allowed = 0; !completed; ++allowed) {
    SCOPED_TRACE(allowed);
    ASSERT_LT(allowed, 100);
    disk.Writes = 0;
    disk.FailAfterWrites = allowed;
    try {
      Backup(zip);
      completed = true;
    } catch (const ESwArchiveWriteError& e) {
      EXPECT_EQ(ReadFile(zip), old);
      EXPECT_NE(std::string(e.what()).find(zip.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    size_t files = 0;
    for (auto& e : fs::directory_iterator(Dir / "disk")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
  }
  platform::SetVolumeService(nullptr);
  EXPECT_EQ(RunTool("unzip -t " + zip.string()), 0);
  const std::string names = PythonNames(zip);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 40);
}

// An archive that can only be read (read-only media, a write-protected
// file) used to be refused, since the archive was opened for writing too.
TEST_F(SwRealTree, ArchiveThatCanOnlyBeReadIsRestored) {
  Write("a.txt", "alpha");
  Write("sub/b.txt", "beta");
  fs::create_directories(Dir / "disk");
  fs::path zip = Dir / "disk" / "backup.zip";
  Backup(zip);
  testhooks::FullDiskVolumeService media((Dir / "disk").string(), int64_t(1) << 30);
  media.ReadOnly = true;
  platform::SetVolumeService(&media);
  Restore(zip);
  platform::SetVolumeService(nullptr);
  EXPECT_TRUE(Failures.empty());
  EXPECT_EQ(ReadFile(Dir / "out" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(Dir / "out" / "sub" / "b.txt"), "beta");
}

// A backup killed at any moment leaves the old archive, byte for byte, or
// the complete new one; never a damaged file. The child reports each step
// of the write through a pipe and is killed right after the step chosen.
TEST_F(SwRealTree, KilledBackupLeavesTheOldArchiveOrTheNewOne) {
  fs::create_directories(Dir / "disk");
  fs::path zip = Dir / "disk" / "backup.zip";
  Write("old.txt", "the last good backup");
  Backup(zip);
  const std::string old = ReadFile(zip);
  fs::remove(Dir / "src" / "old.txt");
  for (int i = 0; i < 30; ++i) Write("f" + std::to_string(i) + ".txt", Noise(40000, uint32_t(i)));
  const int rounds = std::getenv("STASHWELL_KILL_ROUNDS") ? std::atoi(std::getenv("STASHWELL_KILL_ROUNDS")) : 8;
  int steps = 0;  // of a whole write, counted in the first round
  int keptOld = 0;
  for (int round = 0; round <= rounds; ++round) {
    const int killAt = round == 0 ? -1 : 1 + (round - 1) * std::max(steps, 1) / rounds;
    SCOPED_TRACE(killAt);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << old;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      Backup(zip, [&](TSwZipKit& kit) {
        kit.OnArchiveProgress = [&](TSwObject*, uint8_t, bool&) {
          const char step = 1;
          if (write(pipeFds[1], &step, 1) != 1) _exit(3);
        };
      });
      _exit(0);
    }
    close(pipeFds[1]);
    int seen = 0;
    char step;
    while (read(pipeFds[0], &step, 1) == 1)
      if (++seen == killAt) kill(child, SIGKILL);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (round == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      steps = seen;
    }
    if (ReadFile(zip) == old) {
      ++keptOld;
    } else {
      EXPECT_EQ(RunTool("unzip -t " + zip.string()), 0);
      const std::string names = PythonNames(zip);
      EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 30);
    }
    for (auto& e : fs::directory_iterator(Dir / "disk"))
      if (e.path() != zip) fs::remove(e.path());  // what a killed writer left beside it
  }
  EXPECT_GT(keptOld, 0) << "no kill landed before the new archive was in place";
}

// A restore over files that are there already, killed at any moment: each
// file is the one that was there or the entry restored whole; beside them
// the killed restore can leave only its temporary file.
TEST_F(SwRealTree, KilledRestoreLeavesEachFileAsItWasOrRestoredWhole) {
  fs::create_directories(Dir / "disk");
  fs::path zip = Dir / "disk" / "backup.zip";
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) Write("f" + std::to_string(i) + ".bin", Noise(150000, uint32_t(i)));
  Backup(zip);
  const int rounds = std::getenv("STASHWELL_KILL_ROUNDS") ? std::atoi(std::getenv("STASHWELL_KILL_ROUNDS")) : 8;
  int steps = 0;  // of a whole restore, counted in the first round
  int mixed = 0;  // rounds that left old and new files side by side
  for (int round = 0; round <= rounds; ++round) {
    const int killAt = round == 0 ? -1 : 1 + (round - 1) * std::max(steps, 1) / rounds;
    SCOPED_TRACE(killAt);
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(Dir / "out" / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << "old " << i;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      Restore(zip, [&](TSwZipKit& kit) {
        kit.OnArchiveItemProgress = [&](TSwObject*, TSwArchiveItem*, uint8_t, bool&) {
          const char step = 1;
          if (write(pipeFds[1], &step, 1) != 1) _exit(3);
        };
      });
      _exit(Failures.empty() ? 0 : 4);
    }
    close(pipeFds[1]);
    int seen = 0;
    char step;
    while (read(pipeFds[0], &step, 1) == 1)
      if (++seen == killAt) kill(child, SIGKILL);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (round == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      steps = seen;
      ASSERT_GT(steps, 2 * kFiles);
    }
    int restored = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      const std::string now = ReadFile(Dir / "out" / name);
      if (now == Noise(150000, uint32_t(i)))
        ++restored;
      else
        EXPECT_TRUE(now == "old " + std::to_string(i)) << name << " holds " << now.size() << " bytes";
    }
    if (restored > 0 && restored < kFiles) ++mixed;
    for (auto& e : fs::directory_iterator(Dir / "out")) {
      const std::string name = e.path().filename().string();
      if (name.size() == 6 && name[0] == 'f' && name.substr(2) == ".bin") continue;
      EXPECT_TRUE(round > 0 && name.rfind("swx", 0) == 0 && name.size() == 23) << name;
    }
  }
  EXPECT_GT(mixed, 0) << "no kill landed inside the restore";
}

}  // namespace
}  // namespace stashwell
