// The archive model, the ZIP records and the archive writer and reader,
// including archives spanned over removable disks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/text.h"
#include "platform/volume.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swvmstrm.h"
#include "stashwell/swzipcry.h"
#include "stashwell/swzipkit.h"
#include "stashwell/swziptyp.h"
#include "stashwell/tests/swtesthooks.h"

namespace stashwell {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
  TempDir() {
    Path = fs::temp_directory_path() / ("swarc-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~TempDir() { fs::remove_all(Path); }
  std::string Str() const { return Path.string(); }
  void Write(const std::string& rel, const std::string& data) const {
    fs::create_directories((Path / rel).parent_path());
    std::ofstream(Path / rel, std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path Path;
  static inline int Counter = 0;
};

int RunTool(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

void Install(TSwZipArchive& a) {
  a.FInsertHelper = testhooks::StoreInsert;
  a.FExtractHelper = testhooks::CopyExtract;
}

struct Failure {
  std::string name;
  TSwProcessType type;
  TSwErrorClass cls;
  int32_t code;
};

void RecordFailures(TSwArchive& a, std::vector<Failure>& out) {
  a.FOnItemFailure = [&out](TSwObject*, TSwArchiveItem* item, TSwProcessType t, TSwErrorClass c, int32_t code) {
    out.push_back({item->GetFileName(), t, c, code});
  };
}

TEST(SwVirtualMemoryStream, SwapsPagesBeyondTheLimitAndReadsThemBack) {
  std::string data = Pattern(200 * 1024, 7);
  std::string swapName;
  {
    TSwVirtualMemoryStream s;
    s.WriteBuffer(data.data(), 25 * 4096);
    EXPECT_TRUE(s.SwapFileName().empty());
    s.WriteBuffer(data.data() + 25 * 4096, int32_t(data.size()) - 25 * 4096);
    swapName = s.SwapFileName();
    ASSERT_FALSE(swapName.empty());
    EXPECT_NE(swapName.find("VMS"), std::string::npos);
    EXPECT_LE(s.PagesInMemory(), 25u);
    std::string back(data.size(), '\0');
    s.SetPosition(0);
    EXPECT_EQ(s.Read(back.data(), int32_t(back.size())), int32_t(data.size()));
    EXPECT_EQ(back, data);
  }
  EXPECT_FALSE(fs::exists(swapName));
}

TEST(SwVirtualMemoryStream, GapsReadAsZerosAndReadsStopAtTheEnd) {
  TSwVirtualMemoryStream s;
  s.Seek(10000, soFromBeginning);
  uint8_t one = 0xAB;
  s.WriteBuffer(&one, 1);
  EXPECT_EQ(s.GetSize(), 10001);
  std::vector<uint8_t> back(20000, 0xFF);
  s.SetPosition(0);
  EXPECT_EQ(s.Read(back.data(), 20000), 10001);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 10000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(back[10000], 0xAB);
  EXPECT_EQ(s.Read(back.data(), 10), 0);
  // Cutting and growing again shows zeros, not the old bytes.
  s.SetSize(5000);
  s.Seek(0, soFromEnd);
  s.WriteBuffer(&one, 1);
  s.SetPosition(4990);
  EXPECT_EQ(s.Read(back.data(), 20), 11);
  try {
    s.Seek(0, 3);
    FAIL();
  } catch (const ESwVMSInvalidOrigin& e) {
    EXPECT_EQ(e.ErrorCode, 201);
  }
}

TEST(SwVirtualMemoryStream, LoweringTheLimitEvictsDirtyPagesToSwap) {
  TSwVirtualMemoryStream s;
  std::string data = Pattern(10 * 4096, 3);
  s.WriteBuffer(data.data(), int32_t(data.size()));
  s.SetMemoryLimit(2 * 4096);
  EXPECT_EQ(s.GetMemoryLimit(), 8192);
  EXPECT_LE(s.PagesInMemory(), 2u);
  std::string back(data.size(), '\0');
  s.SetPosition(0);
  s.ReadBuffer(back.data(), int32_t(back.size()));
  EXPECT_EQ(back, data);
}

// Names that differ only in case share a bucket but are different names: a
// file system that tells them apart holds both files.
TEST(SwArchiveList, NamesDifferingInCaseShareBucketButAreDifferentNames) {
  EXPECT_EQ(TSwArchiveList::HashOf("Dir/File.TXT"), TSwArchiveList::HashOf("dir/file.txt"));
  TSwArchiveList list;
  auto item = std::make_unique<TSwArchiveItem>();
  item->SetFileName("Dir/File.TXT");
  list.Add(std::move(item));
  EXPECT_TRUE(list.HasLiveName("Dir/File.TXT"));
  EXPECT_FALSE(list.HasLiveName("DIR/file.txt"));
  list.Items(0)->FAction = aaDelete;
  EXPECT_FALSE(list.HasLiveName("Dir/File.TXT"));
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);
}

// Names are given in ANSI (Windows-1252). The DOS code page holds umlauts
// and accents at the places every code chart gives them, but neither the
// euro sign, the trade mark sign nor S with caron: those names go into the
// archive as UTF-8, flagged, so that they come back unchanged.
TEST(SwZipItem, StoresNamesInTheDosCodePageOnlyWhenEveryCharacterFits) {
  struct Case {
    const char* ansi;
    const char* stored;
    bool utf8;
  } cases[] = {
      {"plain/name with spaces.txt", "plain/name with spaces.txt", false},
      {"\xe4rger \xf6l \xfc\xdf\xe9.txt", "\x84rger \x94l \x81\xe1\x82.txt", false},
      {"Preis 5 \x80.txt", "Preis 5 \xe2\x82\xac.txt", true},
      {"\x80-Ordner/Gr\xfc\xdf" "e.txt", "\xe2\x82\xac-Ordner/Gr\xc3\xbc\xc3\x9f" "e.txt", true},
      {"\x8akoda\x99.txt", "\xc5\xa0koda\xe2\x84\xa2.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ansi);
    TSwZipItem item;
    // A name set again replaces the way the previous one was stored.
    item.SetGeneralPurposeBitFlag(c.utf8 ? 0 : kUtf8NameFlag);
    item.SetStoredName(c.ansi);
    EXPECT_EQ(item.GetRawFileName(), c.stored);
    EXPECT_EQ((item.GetGeneralPurposeBitFlag() & kUtf8NameFlag) != 0, c.utf8);
    EXPECT_EQ(item.GetFileName(), c.ansi);
  }
}

TEST(SwZipArchive, WritesArchiveThatIndependentToolsAccept) {
  TempDir src;
  src.Write("a.txt", "hello");
  src.Write("empty.dat", "");
  src.Write("sub dir/b.bin", Pattern(70000, 1));
  TempDir out;
  std::string zip = out.Str() + "/t.zip";
  std::vector<Failure> failures;
  {
    TSwZipArchive a(zip, fmCreate);
    Install(a);
    RecordFailures(a, failures);
    a.SetBaseDirectory(src.Str());
    a.FStoreOptions |= soRecurse | soRemoveDots;
    a.AddMatching("*.*", faAnyFile);
    a.AddMatching("*.*", faAnyFile);  // every file again: stored once, without a word
    a.Commit();
    EXPECT_EQ(a.Count(), 3);
    EXPECT_EQ(a.FItemsMissed, 0);
  }
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(RunTool("unzip -t " + zip), 0);
  EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; z=zipfile.ZipFile('" + zip +
                "'); sys.exit(z.testzip() is not None or sorted(z.namelist())!=['a.txt','empty.dat','sub dir/b.bin'])\""),
            0);
  // Reading it back lists every entry and restores the bytes.
  TempDir restore;
  TSwZipArchive r(zip, fmOpenReadWrite);
  Install(r);
  r.ReadAll();
  ASSERT_EQ(r.Count(), 3);
  r.SetBaseDirectory(restore.Str());
  r.FExtractOptions = eoCreateDirs | eoRestorePath;
  r.ExtractMatching("*.*");
  EXPECT_EQ(restore.Read("a.txt"), "hello");
  EXPECT_EQ(restore.Read("sub dir/b.bin"), Pattern(70000, 1));
  EXPECT_TRUE(fs::exists(restore.Path / "empty.dat"));
}

TEST(SwZipArchive, ReadsArchiveWrittenByInfoZip) {
  TempDir src;
  src.Write("one.txt", "first");
  src.Write("d/two.txt", "second");
  std::string zip = src.Str() + "/z.zip";
  ASSERT_EQ(RunTool("cd " + src.Str() + " && zip -0 -r z.zip one.txt d"), 0);
  TSwZipArchive r(zip, fmOpenReadWrite);
  Install(r);
  r.ReadAll();
  std::vector<std::string> names;
  for (int32_t i = 0; i < r.Count(); ++i) names.push_back(r.Items(i)->GetFileName());
  EXPECT_NE(std::find(names.begin(), names.end(), "d/two.txt"), names.end());
  TempDir restore;
  r.SetBaseDirectory(restore.Str());
  r.FExtractOptions = eoCreateDirs | eoRestorePath;
  r.ExtractMatching("*.*");
  EXPECT_EQ(restore.Read("d/two.txt"), "second");
}

TEST(SwZipArchive, DamagedArchivesGiveErrorsNotCrashes) {
  TempDir src;
  src.Write("a.txt", "hello world");
  src.Write("b.txt", "second file");
  std::string zip = src.Str() + "/good.zip";
  {
    TSwZipArchive a(zip, fmCreate);
    Install(a);
    a.SetBaseDirectory(src.Str());
    a.AddMatching("*.txt", faAnyFile);
    a.Commit();
  }
  std::string good = src.Read("good.zip");
  size_t eocd = good.rfind("PK\x05\x06");
  size_t cd = good.find("PK\x01\x02");
  ASSERT_NE(eocd, std::string::npos);
  auto patch32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
    return s;
  };
  auto patch16 = [](std::string s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
    return s;
  };
  struct Case { const char* what; std::string bytes; } cases[] = {
      {"truncated in the end record", good.substr(0, good.size() - 5)},
      {"truncated before the directory", good.substr(0, cd + 10)},
      {"no end record", good.substr(0, eocd)},
      {"directory offset outside the file", patch32(good, eocd + 16, 0x7FFFFFF0)},
      {"directory offset past the end record", patch32(good, eocd + 16, uint32_t(eocd + 4))},
      {"wrong central signature", patch32(good, cd, 0x12345678)},
      {"name length beyond the file", patch16(good, cd + 28, 0xFFFF)},
      {"more entries claimed than exist", patch16(patch16(good, eocd + 8, 60000), eocd + 10, 60000)},
      {"comment longer than the window", good + std::string(3000, 'c')},
      {"garbage", Pattern(5000, 9)},
      {"tiny", "PK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = src.Str() + "/bad.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    try {
      TSwZipArchive a(path, fmOpenRead);
      Install(a);
      a.FOnRequestLastDisk = [](TSwObject*, bool& abort) { abort = true; };
      a.ReadAll();
      // What was read must still be safe to extract: bad entries fail alone.
      TempDir restore;
      a.SetBaseDirectory(restore.Str());
      a.ExtractMatching("*.*");
    } catch (const ESwException&) {
    } catch (const platform::Exception&) {
    }
  }
}

TEST(SwZipArchive, RefusesStoredNamesThatLeaveTheBaseDirectory) {
  TempDir work;
  // Build an archive with hostile names through the writer itself.
  std::string zip = work.Str() + "/evil.zip";
  std::vector<std::string> names = {"good.txt", "../escape.txt", "/abs.txt", "C:/drive.txt", "link/inside.txt",
                                    "sub/../../up.txt", "fine/ok.txt"};
  {
    TSwZipArchive a(zip, fmCreate);
    a.FInsertHelper = [](TSwZipArchive&, TSwZipItem& item, TSwStream& out) {
      item.SetCompressionMethod(0);
      item.SetCompressedSize(2);
      item.SetUncompressedSize(2);
      uint32_t crc = 0xFFFFFFFF;
      UpdateCrc32(crc, "ok", 2);
      item.SetCRC32(~crc);
      out.WriteBuffer("ok", 2);
    };
    for (auto& n : names) {
      auto item = a.NewItem("x");
      item->SetFileName(n);
      a.AddEntry(std::move(item));
    }
    a.Commit();
  }
  TempDir restore;
  fs::create_directories(work.Path / "outside");
  fs::create_symlink(work.Path / "outside", restore.Path / "link");
  TSwZipArchive r(zip, fmOpenRead);
  Install(r);
  std::vector<Failure> failures;
  RecordFailures(r, failures);
  r.ReadAll();
  r.SetBaseDirectory(restore.Str());
  r.FExtractOptions = eoCreateDirs | eoRestorePath;
  r.ExtractMatching("*.*");
  std::vector<std::string> refused;
  for (auto& f : failures) {
    EXPECT_EQ(f.type, ptExtract);
    refused.push_back(f.name);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"../escape.txt", "/abs.txt", "C:/drive.txt", "link/inside.txt",
                                               "sub/../../up.txt"}));
  EXPECT_EQ(restore.Read("good.txt"), "ok");
  EXPECT_EQ(restore.Read("fine/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(work.Path / "outside" / "inside.txt"));
  EXPECT_FALSE(fs::exists(work.Path / "escape.txt"));
}

class SwSpannedArchive : public ::testing::Test {
protected:
  void SetUp() override {
    Mount = Work.Str() + "/floppy";
    fs::create_directories(Mount);
    setenv("TESSARINE_DRIVE_A", Mount.c_str(), 1);
    Volume = std::make_unique<platform::TestVolumeService>(Mount, Capacity, 3);
    platform::SetVolumeService(Volume.get());
    for (int i = 0; i < 5; ++i) Src.Write("f" + std::to_string(i) + ".bin", Pattern(30000, unsigned(i)));
  }
  void TearDown() override {
    platform::SetVolumeService(nullptr);
    unsetenv("TESSARINE_DRIVE_A");
  }
  TempDir Work, Src;
  std::string Mount;
  int64_t Capacity = 64 * 1024;
  std::unique_ptr<platform::TestVolumeService> Volume;
};

TEST_F(SwSpannedArchive, BackupFillsThreeDisksWithMarksAndLabels) {
  int blankRequests = 0;
  {
    TSwZipArchive a("A:\\BACKUP.ZIP", fmCreate);
    Install(a);
    a.SetBaseDirectory(Src.Str());
    a.FOnRequestBlankDisk = [&](TSwObject*, bool& abort) {
      ++blankRequests;
      Volume->InsertNextDisk();
      abort = false;
    };
    a.AddMatching("*.bin", faAnyFile);
    a.Commit();
    EXPECT_TRUE(a.FSpanned);
    EXPECT_EQ(a.FCurrentDisk, 2);
  }
  EXPECT_EQ(blankRequests, 2);
  auto disk0 = Volume->FileOn(0, "BACKUP.ZIP");
  ASSERT_GE(disk0.size(), 4u);
  EXPECT_EQ(std::string(disk0.begin(), disk0.begin() + 4), std::string("PK\x07\x08", 4));
  EXPECT_EQ(Volume->LabelOf(0), "PKBACK# 001");
  EXPECT_EQ(Volume->LabelOf(1), "PKBACK# 002");
  EXPECT_EQ(Volume->LabelOf(2), "PKBACK# 003");
  for (size_t d = 0; d < 3; ++d) EXPECT_LE(Volume->UsedOn(d), Capacity);
  // Each later disk starts with continued data or a local header.
  auto disk2 = Volume->FileOn(2, "BACKUP.ZIP");
  EXPECT_NE(std::string(disk2.begin(), disk2.begin() + 4), std::string("PK\x07\x08", 4));

  // Restore: the last disk is asked for first, then each disk by number.
  std::vector<std::string> prompts;
  Volume->InsertDisk(0);
  TSwZipArchive r("A:\\BACKUP.ZIP", fmOpenRead);
  Install(r);
  r.FOnRequestLastDisk = [&](TSwObject*, bool&) {
    prompts.push_back("last");
    Volume->InsertDisk(2);
  };
  r.FOnRequestNthDisk = [&](TSwObject*, uint8_t n, bool&) {
    prompts.push_back(std::to_string(n));
    Volume->InsertDisk(n - 1);
  };
  r.ReadAll();
  EXPECT_EQ(r.Count(), 5);
  TempDir restore;
  r.SetBaseDirectory(restore.Str());
  r.ExtractMatching("*.*");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(restore.Read("f" + std::to_string(i) + ".bin"), Pattern(30000, unsigned(i)));
  ASSERT_FALSE(prompts.empty());
  EXPECT_EQ(prompts.front(), "last");
  EXPECT_EQ(prompts[1], "1");
}

// The disks of a spanned set, copied to files named as Info-ZIP names the
// parts of a split archive (.z01, .z02, ..., .zip for the last), are one
// archive to Info-ZIP: it joins them and tests every entry. Entries larger
// than a disk span as many disks as they need (they used to fail on disks
// smaller than the 32 KiB pieces the data is copied in); a disk too small
// for one header with its name (100 bytes for a central header of 102)
// cannot hold the set, and the backup fails saying so.
TEST_F(SwSpannedArchive, DisksCopiedOutAreASplitArchiveInfoZipJoins) {
  Src.Write("a name long enough to cross the end of a small disk.txt", Pattern(3000, 7));
  struct Case {
    int64_t capacity;
    bool fits;
  } cases[] = {{64 * 1024, true}, {20000, true}, {2000, true}, {100, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    platform::SetVolumeService(nullptr);
    Volume = std::make_unique<platform::TestVolumeService>(Mount, c.capacity, 4000);
    platform::SetVolumeService(Volume.get());
    try {
      TSwZipArchive a("A:\\SPLIT.ZIP", fmCreate);
      a.FInsertHelper = testhooks::StoreInsert;
      a.SetBaseDirectory(Src.Str());
      a.FOnRequestBlankDisk = [&](TSwObject*, bool& abort) {
        Volume->InsertNextDisk();
        abort = false;
      };
      a.AddMatching("*.*", faAnyFile);
      a.Commit();
      EXPECT_TRUE(c.fits);
    } catch (const ESwZipStreamFull&) {
      EXPECT_FALSE(c.fits);
      continue;
    }
    TempDir parts;
    size_t disks = 0;
    while (disks < Volume->DiskCount() && Volume->HasFileOn(disks, "SPLIT.ZIP")) ++disks;
    ASSERT_GT(disks, 0u);
    for (size_t d = 0; d < disks; ++d) {
      char ext[16];
      std::snprintf(ext, sizeof ext, "z%02u", unsigned(d + 1));
      const std::string name = d + 1 == disks ? std::string("split.zip") : "split." + std::string(ext);
      auto bytes = Volume->FileOn(d, "SPLIT.ZIP");
      parts.Write(name, std::string(bytes.begin(), bytes.end()));
    }
    // Read back by us, disk by disk.
    {
      Volume->InsertDisk(0);
      TSwZipArchive r("A:\\SPLIT.ZIP", fmOpenRead);
      Install(r);
      r.FOnRequestLastDisk = [&](TSwObject*, bool&) { Volume->InsertDisk(disks - 1); };
      r.FOnRequestNthDisk = [&](TSwObject*, uint8_t n, bool&) { Volume->InsertDisk(n - 1); };
      r.ReadAll();
      EXPECT_EQ(r.Count(), 6);
      TempDir restore;
      r.SetBaseDirectory(restore.Str());
      r.ExtractMatching("*.*");
      for (int i = 0; i < 5; ++i) EXPECT_EQ(restore.Read("f" + std::to_string(i) + ".bin"), Pattern(30000, unsigned(i)));
      EXPECT_EQ(restore.Read("a name long enough to cross the end of a small disk.txt"), Pattern(3000, 7));
    }
    const std::string zip = parts.Str() + "/split.zip";
    if (disks == 1) {
      EXPECT_EQ(RunTool("unzip -t " + zip), 0);
      continue;
    }
    EXPECT_EQ(RunTool("cd " + parts.Str() + " && zip -q -s 0 split.zip --out joined.zip"), 0);
    EXPECT_EQ(RunTool("unzip -t " + parts.Str() + "/joined.zip"), 0);
    EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); sys.exit(z.testzip() is not None "
                      "or len(z.namelist())!=6)\" " + parts.Str() + "/joined.zip"),
              0);
  }
}

TEST_F(SwSpannedArchive, ArchiveThatFitsKeepsProvisionalMarkAndNoLabel) {
  Src.Write("small.txt", "tiny");
  {
    TSwZipArchive a("A:\\SMALL.ZIP", fmCreate);
    Install(a);
    a.SetBaseDirectory(Src.Str());
    a.AddMatching("small.txt", faAnyFile);
    a.Commit();
    EXPECT_FALSE(a.FSpanned);
  }
  auto disk0 = Volume->FileOn(0, "SMALL.ZIP");
  EXPECT_EQ(std::string(disk0.begin(), disk0.begin() + 4), "PK00");
  EXPECT_EQ(Volume->LabelOf(0), "");
  EXPECT_EQ(Volume->UsedOn(1), 0);
}

TEST_F(SwSpannedArchive, CancelledBlankDiskStopsTheBackupAsUserAbort) {
  TSwZipArchive a("A:\\BACKUP.ZIP", fmCreate);
  Install(a);
  a.SetBaseDirectory(Src.Str());
  a.FOnRequestBlankDisk = [](TSwObject*, bool& abort) { abort = true; };
  a.AddMatching("*.bin", faAnyFile);
  EXPECT_THROW(a.Commit(), ESwUserAbort);
  EXPECT_EQ(a.GetStatus(), asInvalid);
  EXPECT_THROW(a.AddMatching("*.bin", faAnyFile), ESwNoArchive);
  // The filled disk, still in the drive, keeps what was written to it.
  auto disk0 = Volume->FileOn(0, "BACKUP.ZIP");
  ASSERT_GT(disk0.size(), 30000u);
  EXPECT_EQ(std::string(disk0.begin(), disk0.begin() + 4), std::string("PK\x07\x08", 4));
}

// A blank disk asked for and the drive still holding the disk just filled
// (nobody answered the prompt, or it was confirmed without a change): the
// backup fails with its own error rather than write its next disk over the
// earlier one, and that disk keeps what it held. A disk changed at the
// second request goes on as usual.
TEST_F(SwSpannedArchive, BlankDiskRequestLeftWithTheFilledDiskInTheDriveNeverWritesOverIt) {
  // The first disk as a backup that got its blank disks writes it.
  std::vector<uint8_t> firstDisk;
  {
    TSwZipArchive a("A:\\BACKUP.ZIP", fmCreate);
    Install(a);
    a.SetBaseDirectory(Src.Str());
    a.FOnRequestBlankDisk = [&](TSwObject*, bool&) { Volume->InsertNextDisk(); };
    a.AddMatching("*.bin", faAnyFile);
    a.Commit();
    firstDisk = Volume->FileOn(0, "BACKUP.ZIP");
    ASSERT_GT(Volume->UsedOn(2), 0);
  }
  struct Case {
    const char* what;
    bool handler;        // an OnRequestBlankDisk handler, else the default prompt
    bool defaultPrompt;  // a default prompt is installed
    int changeAt;        // the request (1-based) at which the disk is changed; 0: never
  } cases[] = {
      {"nobody answers the request", false, false, 0},
      {"the default prompt is confirmed without a change", false, true, 0},
      {"the handler confirms without a change", true, false, 0},
      {"the handler changes the disk when asked again", true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume = std::make_unique<platform::TestVolumeService>(Mount, Capacity, 3);
    platform::SetVolumeService(Volume.get());
    int requests = 0;
    auto request = [&] {
      ++requests;
      if (requests == c.changeAt || (c.changeAt != 0 && requests > c.changeAt)) Volume->InsertNextDisk();
    };
    if (c.defaultPrompt) SetSwDefaultDiskPrompt([&](const std::string&, const std::string&) { request(); });
    bool failed = false;
    {
      TSwZipArchive a("A:\\BACKUP.ZIP", fmCreate);
      Install(a);
      a.SetBaseDirectory(Src.Str());
      if (c.handler) a.FOnRequestBlankDisk = [&](TSwObject*, bool&) { request(); };
      a.AddMatching("*.bin", faAnyFile);
      try {
        a.Commit();
      } catch (const ESwZipDiskNotChanged& e) {
        failed = true;
        EXPECT_EQ(std::string(e.what()), SwText(35));
        EXPECT_EQ(a.GetStatus(), asInvalid);
        EXPECT_THROW(a.AddMatching("*.bin", faAnyFile), ESwNoArchive);
      }
    }
    SetSwDefaultDiskPrompt(nullptr);
    EXPECT_EQ(Volume->FileOn(0, "BACKUP.ZIP"), firstDisk);
    if (c.changeAt == 0) {
      EXPECT_TRUE(failed) << "the backup reported success";
      EXPECT_EQ(Volume->UsedOn(1), 0);
      if (c.handler || c.defaultPrompt) { EXPECT_GT(requests, 1) << "the disk was not asked for again"; }
      continue;
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(Volume->LabelOf(1), "PKBACK# 002");
    Volume->InsertDisk(0);
    TSwZipArchive r("A:\\BACKUP.ZIP", fmOpenRead);
    Install(r);
    r.FOnRequestLastDisk = [&](TSwObject*, bool&) { Volume->InsertDisk(2); };
    r.FOnRequestNthDisk = [&](TSwObject*, uint8_t n, bool&) { Volume->InsertDisk(n - 1); };
    r.ReadAll();
    TempDir restore;
    r.SetBaseDirectory(restore.Str());
    r.ExtractMatching("*.*");
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(restore.Read("f" + std::to_string(i) + ".bin"), Pattern(30000, unsigned(i)));
  }
}

// A password-protected set of three disks restored with its middle disk cut
// short or missing, over files that are there already: the restore ends
// with an error or reports the entries it could not restore, and every file
// is either restored whole or left as it was; nothing else is written.
TEST_F(SwSpannedArchive, PasswordSetWithADiskCutShortOrMissingRestoresNothingHalfWay) {
  struct Case {
    const char* what;
    std::function<void(platform::VolumeFile&)> damage;  // on the middle disk's file; null: the file is gone
  } cases[] = {{"the middle disk cut short", [](platform::VolumeFile& f) { f.Truncate(f.Size() / 2); }},
               {"the middle disk empty", [](platform::VolumeFile& f) { f.Truncate(0); }},
               {"the middle disk without the archive", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume = std::make_unique<platform::TestVolumeService>(Mount, Capacity, 3);
    platform::SetVolumeService(Volume.get());
    {
      TSwZipKit kit;
      kit.SetPassword("secret");
      kit.SetCompressionMethodToUse(smDeflated);
      kit.SetFileName("A:\\BACKUP.ZIP");
      kit.SetBaseDirectory(Src.Str());
      kit.SetOnRequestBlankDisk([&](TSwObject*, bool& abort) {
        Volume->InsertNextDisk();
        abort = false;
      });
      kit.AddMatching("*.bin", faAnyFile);
      kit.Commit();
      kit.Detach();
    }
    ASSERT_GT(Volume->UsedOn(2), 0);
    Volume->InsertDisk(1);
    const std::string middle = Mount + "/BACKUP.ZIP";
    if (c.damage) {
      uint32_t error = 0;
      auto file = platform::Volumes().OpenFile(middle, platform::VolumeOpenMode::ReadWrite, error);
      ASSERT_TRUE(file);
      c.damage(*file);
    } else {
      ASSERT_TRUE(platform::Volumes().DeleteFile(middle));
    }

    TempDir out;
    for (int i = 0; i < 5; ++i) out.Write("f" + std::to_string(i) + ".bin", "kept " + std::to_string(i));
    int failures = 0, prompts = 0;
    bool failed = false;
    Volume->InsertDisk(0);
    try {
      TSwZipKit kit;
      kit.SetPassword("secret");
      kit.OnRequestLastDisk = [&](TSwObject*, bool& abort) {
        abort = ++prompts > 50;
        Volume->InsertDisk(2);
      };
      kit.OnRequestNthDisk = [&](TSwObject*, uint8_t n, bool& abort) {
        abort = ++prompts > 50;
        Volume->InsertDisk(n - 1);
      };
      kit.OnProcessItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t) {
        ++failures;
      };
      kit.SetFileName("A:\\BACKUP.ZIP");
      kit.SetBaseDirectory(out.Str());
      kit.ExtractMatching("*.*");
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed || failures > 0) << "the restore reported success";
    EXPECT_LE(prompts, 50) << "the restore kept asking for disks";
    int restored = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      const std::string now = out.Read(name);
      if (now == Pattern(30000, unsigned(i)))
        ++restored;
      else
        EXPECT_EQ(now, "kept " + std::to_string(i)) << name;
    }
    EXPECT_LT(restored, 5);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out.Path)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 5u);
  }
}

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | uint32_t(Le16(b, at + 2)) << 16; }

// The spellings a password is tried in: as given, and its other spellings
// in the Windows code page and UTF-8.
std::vector<std::string> SpellingsOf(const std::string& password) {
  std::vector<std::string> all{password};
  for (const std::string& s : {platform::AnsiToUtf8(password), platform::Utf8ToAnsi(password)})
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  return all;
}

// A password-protected set of stored entries f0.bin .. f4.bin over the
// drive's disks, seen as one run of bytes (each disk's file after the one
// before), so that a test can put an entry's data under an encryption
// header of its choice wherever the disks cut it.
class SwSpannedPasswordSet : public SwSpannedArchive {
protected:
  struct Local {
    std::string Name;
    uint16_t Flag;
    uint32_t Crc;
    size_t Data, End;  // in the run: the entry's data (its 12-byte header first), and past it
  };

  // Backs up the five files in order, f2.bin of `size2` bytes, onto disks
  // of `capacity` bytes, and reads the set back as a run.
  void Backup(const std::string& password, size_t size2, int64_t capacity) {
    Src.Write("f2.bin", Pattern(size2, 2));
    platform::SetVolumeService(nullptr);
    Volume = std::make_unique<platform::TestVolumeService>(Mount, capacity, 6);
    platform::SetVolumeService(Volume.get());
    {
      TSwZipKit kit;
      kit.SetPassword(password);
      kit.SetCompressionMethodToUse(smStored);
      kit.SetFileName("A:\\BACKUP.ZIP");
      kit.SetBaseDirectory(Src.Str());
      kit.SetOnRequestBlankDisk([&](TSwObject*, bool& abort) {
        Volume->InsertNextDisk();
        abort = false;
      });
      for (int i = 0; i < 5; ++i) kit.AddMatching("f" + std::to_string(i) + ".bin", faAnyFile);
      kit.Commit();
      kit.Detach();
    }
    Run.clear();
    DiskEnds.clear();
    for (size_t d = 0; d < Volume->DiskCount() && Volume->HasFileOn(d, "BACKUP.ZIP"); ++d) {
      const auto bytes = Volume->FileOn(d, "BACKUP.ZIP");
      Run.insert(Run.end(), bytes.begin(), bytes.end());
      DiskEnds.push_back(Run.size());
    }
    Entries.clear();
    for (size_t at = 4; at + 30 <= Run.size() && Le32(Run, at) == 0x04034b50;) {
      const size_t name = at + 30, extra = name + Le16(Run, at + 26);
      Local e{std::string(Run.begin() + ptrdiff_t(name), Run.begin() + ptrdiff_t(extra)), Le16(Run, at + 6),
              Le32(Run, at + 14), extra + Le16(Run, at + 28), 0};
      e.End = e.Data + Le32(Run, at + 18);
      Entries.push_back(e);
      at = e.End;
    }
    ASSERT_EQ(Entries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(Entries[i].Name, "f" + std::to_string(i) + ".bin");
  }

  // The 0-based disk that holds byte `at` of the run.
  size_t DiskOf(size_t at) const {
    return size_t(std::upper_bound(DiskEnds.begin(), DiskEnds.end(), at) - DiskEnds.begin());
  }

  // Encrypts entry `index` again with the password it was encrypted with
  // under a header that, of the spellings of `given`, exactly those in
  // `passing` pass by its check byte.
  void Reencrypt(size_t index, const std::string& password, const std::string& given,
                 const std::vector<std::string>& passing) {
    const Local& e = Entries.at(index);
    ASSERT_EQ(e.Flag & 9, 1) << "entry " << index << " is not encrypted with its CRC as check";
    std::vector<uint8_t> plain(Run.begin() + ptrdiff_t(e.Data), Run.begin() + ptrdiff_t(e.End));
    TSwZipKeys keys;
    keys.Reset(password);
    keys.Decrypt(plain.data(), plain.size());
    for (uint32_t seed = 1;; ++seed) {
      ASSERT_LT(seed, 10000000u);
      TSwZDecoder encoder(password, 1, e.Crc);
      encoder.FRandom = [seed](uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t((seed * 2654435761u) >> (i % 4 * 8)) ^ uint8_t(i * 17);
      };
      TSwMemoryStream header;
      encoder.WriteHeader(header);
      bool wanted = true;
      for (const std::string& s : SpellingsOf(given)) {
        std::vector<uint8_t> h = header.Data();
        keys.Reset(s);
        keys.Decrypt(h.data(), 12);
        const bool passes = h[11] == uint8_t(e.Crc >> 24);
        wanted = wanted && passes == (std::find(passing.begin(), passing.end(), s) != passing.end());
      }
      if (!wanted) continue;
      std::vector<uint8_t> body(plain.begin() + 12, plain.end());
      encoder.EncryptBuffer(body.data(), body.size());
      std::copy(header.Data().begin(), header.Data().end(), Run.begin() + ptrdiff_t(e.Data));
      std::copy(body.begin(), body.end(), Run.begin() + ptrdiff_t(e.Data) + 12);
      return;
    }
  }

  // Writes the run back onto the disks.
  void PutBack() {
    size_t from = 0;
    for (size_t d = 0; d < DiskEnds.size(); ++d) {
      Volume->InsertDisk(d);
      uint32_t error = 0;
      auto file = platform::Volumes().OpenFile(Mount + "/BACKUP.ZIP", platform::VolumeOpenMode::ReadWrite, error);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->Seek(0));
      ASSERT_EQ(file->Write(Run.data() + from, int64_t(DiskEnds[d] - from)), int64_t(DiskEnds[d] - from));
      from = DiskEnds[d];
    }
  }

  struct Restored {
    std::vector<std::string> Prompts;         // "last", or the number of the disk asked for
    std::map<std::string, int32_t> Failures;  // the entries reported, with their error codes
    std::map<std::string, int> Progress;      // the last progress each entry reported
    bool Aborted = false;                     // the restore ended with ESwUserAbort
    TSwArchiveStatus Status = asInvalid;      // the archive's, afterwards
    uint16_t ArchiveDisk = 0;                 // the disk the archive takes its stream to be on
    size_t DriveDisk = 0;                     // the disk in the drive
  };

  // Restores every entry into `out` with `password`, answering each disk
  // request with the disk asked for; the request numbered `abortAt`
  // (1-based) is aborted instead.
  Restored RestoreTo(const TempDir& out, const std::string& password, size_t abortAt = 0) {
    Restored r;
    Volume->InsertDisk(0);
    TSwZipKit kit;
    kit.SetPassword(password);
    auto ask = [&](const std::string& what, size_t disk, bool& abort) {
      r.Prompts.push_back(what);
      abort = r.Prompts.size() == abortAt;
      if (!abort) Volume->InsertDisk(disk);
    };
    kit.OnRequestLastDisk = [&](TSwObject*, bool& abort) { ask("last", DiskEnds.size() - 1, abort); };
    kit.OnRequestNthDisk = [&](TSwObject*, uint8_t n, bool& abort) { ask(std::to_string(n), size_t(n) - 1, abort); };
    kit.OnProcessItemFailure = [&](TSwObject*, TSwArchiveItem* item, TSwProcessType, TSwErrorClass, int32_t code) {
      r.Failures[item->GetFileName()] = code;
    };
    kit.OnArchiveItemProgress = [&](TSwObject*, TSwArchiveItem* item, uint8_t progress, bool&) {
      r.Progress[item->GetFileName()] = progress;
    };
    kit.SetFileName("A:\\BACKUP.ZIP");
    kit.SetBaseDirectory(out.Str());
    try {
      kit.ExtractMatching("*.*");
    } catch (const ESwUserAbort&) {
      r.Aborted = true;
    }
    r.Status = kit.Archive()->GetStatus();
    r.ArchiveDisk = kit.Archive()->FCurrentDisk;
    r.DriveDisk = Volume->CurrentDisk();
    if (r.Aborted) EXPECT_THROW(kit.ExtractMatching("*.*"), ESwNoArchive);
    return r;
  }

  // Where f2.bin's data begins on the first disk when the set is written
  // onto disks of the fixture's size.
  size_t DataStartOfF2(const std::string& password) {
    Backup(password, 30000, Capacity);
    return Entries.at(2).Data;
  }

  std::vector<uint8_t> Run;
  std::vector<size_t> DiskEnds;  // where each disk's bytes end in the run
  std::vector<Local> Entries;
};

std::string Content(size_t index, size_t size2) { return Pattern(index == 2 ? size2 : 30000, unsigned(index)); }

size_t FilesIn(const TempDir& dir) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path)) files += entry.is_regular_file() ? 1 : 0;
  return files;
}

// One wrong spelling in 256 passes an entry's check byte; when it is the
// one given and the entry runs on to later disks, the entry is read again
// from its first disk with the spelling that opens it: the person is asked
// for the first disk again and then for each next one, and the entries
// after it are restored as usual. The disks may cut the entry anywhere,
// its 12-byte encryption header included.
TEST_F(SwSpannedPasswordSet, AnEntryAcrossDisksOpenedBySpellingThatPassesTheCheckByteSecond) {
  const std::string utf8 = "p\xc3\xa4ss\xe2\x82\xac", ansi = "p\xe4ss\x80";
  struct Case {
    const char* what;
    std::string encryptedWith, given;
    size_t size2;
    int64_t afterData;  // bytes of f2's data on the first disk: sets the disks' capacity
    std::vector<std::string> prompts;
  } cases[] = {
      {"the disks cut its data", utf8, ansi, 30000, 5000, {"last", "1", "2", "1", "2", "3"}},
      {"the disks cut its data, code page archive", ansi, utf8, 30000, 5000, {"last", "1", "2", "1", "2", "3"}},
      {"the disks cut its encryption header", utf8, ansi, 30000, 5, {"last", "1", "2", "1", "2", "3"}},
      {"the disks cut its encryption header, the spelling that opens it given", utf8, utf8, 30000, 5,
       {"last", "1", "2", "3"}},
      {"its data begins on the next disk", utf8, ansi, 30000, 0, {"last", "1", "2", "1", "2", "3"}},
      {"it runs over three disks", utf8, ansi, 130000, 5000, {"last", "1", "2", "3", "1", "2", "3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t start = DataStartOfF2(c.encryptedWith);
    Backup(c.encryptedWith, c.size2, int64_t(start) + c.afterData);
    ASSERT_LT(DiskOf(Entries[2].Data - 1), DiskOf(Entries[2].End - 1)) << "f2.bin does not cross a disk";
    // Only f2.bin lets the spelling given through; the others refuse it.
    for (size_t i = 0; i < 5; ++i) {
      std::vector<std::string> passing{c.encryptedWith};
      if (i == 2) passing.push_back(c.given);
      Reencrypt(i, c.encryptedWith, c.given, passing);
    }
    PutBack();

    TempDir out;
    const Restored r = RestoreTo(out, c.given);
    EXPECT_FALSE(r.Aborted);
    EXPECT_TRUE(r.Failures.empty()) << r.Failures.begin()->first << ": " << r.Failures.begin()->second;
    EXPECT_EQ(r.Prompts, c.prompts);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_TRUE(out.Read("f" + std::to_string(i) + ".bin") == Content(i, c.size2)) << "f" << i << ".bin";
    EXPECT_EQ(FilesIn(out), 5u);
    EXPECT_EQ(r.Progress, (std::map<std::string, int>{
                              {"f0.bin", 100}, {"f1.bin", 100}, {"f2.bin", 100}, {"f3.bin", 100}, {"f4.bin", 100}}));
    EXPECT_EQ(r.Status, asIdle);
    EXPECT_EQ(r.ArchiveDisk, r.DriveDisk);
  }
}

// Aborted at the request for the entry's first disk again, the restore
// ends as an abort at any disk request does: the run stops, the archive
// is closed to further work, and the entry leaves no file behind, nor any
// change to the file that was there.
TEST_F(SwSpannedPasswordSet, AnAbortAtTheRequestForTheEntrysFirstDiskAgainEndsTheRestore) {
  const std::string utf8 = "p\xc3\xa4ss\xe2\x82\xac", ansi = "p\xe4ss\x80";
  struct Case {
    const char* what;
    size_t abortAt;  // the request aborted, 1-based, of those a restore not aborted asks
    bool there;      // f2.bin is there before the restore
  } cases[] = {
      {"the first disk asked for again", 4, false},
      {"the first disk asked for again, over a file", 4, true},
      {"the next disk asked for the first time, over a file", 3, true},
  };
  const std::vector<std::string> asked = {"last", "1", "2", "1", "2", "3"};
  const size_t start = DataStartOfF2(utf8);
  Backup(utf8, 30000, int64_t(start) + 5000);
  for (size_t i = 0; i < 5; ++i)
    Reencrypt(i, utf8, ansi, i == 2 ? std::vector<std::string>{ansi, utf8} : std::vector<std::string>{utf8});
  PutBack();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    if (c.there) out.Write("f2.bin", "kept");
    const Restored r = RestoreTo(out, ansi, c.abortAt);
    EXPECT_TRUE(r.Aborted);
    EXPECT_EQ(r.Prompts, std::vector<std::string>(asked.begin(), asked.begin() + ptrdiff_t(c.abortAt)));
    EXPECT_TRUE(r.Failures.empty());
    EXPECT_EQ(r.Status, asInvalid);
    EXPECT_TRUE(out.Read("f0.bin") == Content(0, 30000));
    EXPECT_TRUE(out.Read("f1.bin") == Content(1, 30000));
    EXPECT_EQ(fs::exists(out.Path / "f2.bin"), c.there);
    if (c.there) EXPECT_EQ(out.Read("f2.bin"), "kept");
    EXPECT_EQ(FilesIn(out), c.there ? 3u : 2u);
  }
}

// A wrong password whose two spellings both pass the check byte of an
// entry across disks is refused by the data of both, with the first one's
// error, and puts no file in place; the person is asked for the disks the
// two readings need, and the other entries are refused by their check byte.
TEST_F(SwSpannedPasswordSet, AWrongPasswordWhoseSpellingsBothPassIsRefusedAcrossDisks) {
  const std::string given = "w\xe4rong";
  const size_t start = DataStartOfF2("secret");
  Backup("secret", 30000, int64_t(start) + 5000);
  for (size_t i = 0; i < 5; ++i)
    Reencrypt(i, "secret", given,
              i == 2 ? std::vector<std::string>{given, platform::AnsiToUtf8(given)} : std::vector<std::string>{});
  PutBack();
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "over a file" : "no file there");
    TempDir out;
    if (there) out.Write("f2.bin", "kept");
    const Restored r = RestoreTo(out, given);
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(r.Failures, (std::map<std::string, int32_t>{
                              {"f0.bin", 4}, {"f1.bin", 4}, {"f2.bin", 23}, {"f3.bin", 4}, {"f4.bin", 4}}));
    EXPECT_EQ(r.Prompts, (std::vector<std::string>{"last", "1", "2", "1", "2"}));
    EXPECT_EQ(fs::exists(out.Path / "f2.bin"), there);
    if (there) EXPECT_EQ(out.Read("f2.bin"), "kept");
    EXPECT_EQ(FilesIn(out), there ? 1u : 0u);
    EXPECT_EQ(r.Status, asIdle);
    EXPECT_EQ(r.ArchiveDisk, r.DriveDisk);
  }
}

TEST(SwZipArchive, EntryThatCannotBeOpenedIsLeftOutAndReported) {
  TempDir src;
  src.Write("there.txt", "present");
  std::string zip = src.Str() + "/t.zip";
  std::vector<Failure> failures;
  {
    TSwZipArchive a(zip, fmCreate);
    Install(a);
    RecordFailures(a, failures);
    a.SetBaseDirectory(src.Str());
    a.AddMatching("missing.txt", faAnyFile);
    a.AddMatching("there.txt", faAnyFile);
    a.Commit();
    EXPECT_EQ(a.Count(), 1);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].cls, ecFileOpenError);
  EXPECT_EQ(failures[0].code, 0);
  EXPECT_EQ(RunTool("unzip -t " + zip), 0);
}

TEST(SwZipArchive, KeepsExecutableStubWhenWrittenAgain) {
  TempDir src;
  src.Write("a.txt", "first");
  src.Write("b.txt", "second");
  std::string stub = "MZ" + Pattern(300, 4);
  src.Write("stub.bin", stub);
  ASSERT_EQ(RunTool("cd " + src.Str() + " && zip -0 -q z.zip a.txt && cat stub.bin z.zip > sfx.zip && zip -A -q sfx.zip"), 0);
  std::string sfx = src.Str() + "/sfx.zip";
  {
    TSwZipArchive a(sfx, fmOpenReadWrite);
    Install(a);
    a.ReadAll();
    EXPECT_TRUE(a.FIsExecutable);
    EXPECT_EQ(a.FStubSize, 302u);
    a.SetBaseDirectory(src.Str());
    a.AddMatching("b.txt", faAnyFile);
    a.Commit();
  }
  EXPECT_EQ(src.Read("sfx.zip").substr(0, stub.size()), stub);
  EXPECT_EQ(RunTool("unzip -t " + sfx), 0);
}

// An archive of no entries is its end record alone, which says it is disk
// 0; it used to be taken for the last disk of a spanned set and asked for.
TEST(SwZipArchive, FileOfOnlyAnEndRecordIsAnEmptyArchive) {
  TempDir dir;
  ASSERT_EQ(RunTool("python3 -c \"import zipfile; zipfile.ZipFile('" + dir.Str() + "/e.zip','w').close()\""), 0);
  ASSERT_EQ(dir.Read("e.zip").size(), 22u);
  TSwZipArchive a(dir.Str() + "/e.zip", fmOpenRead);
  int asked = 0;
  a.FOnRequestLastDisk = [&](TSwObject*, bool&) { ++asked; };
  a.ReadAll();
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(a.FSpanned);
  EXPECT_EQ(a.Count(), 0);
}

TEST(SwUtilsVolume, LabelIsCutToElevenCharacters) {
  TempDir dir;
  setenv("TESSARINE_DRIVE_B", dir.Str().c_str(), 1);
  platform::TestVolumeService volume(dir.Str(), 1000, 1);
  platform::SetVolumeService(&volume);
  EXPECT_EQ(SetVolumeLabelOf("ABCDEFGHIJKL", 'B'), 0u);
  EXPECT_EQ(volume.LabelOf(0), "ABCDEFGHIJK");
  platform::SetVolumeService(nullptr);
  unsetenv("TESSARINE_DRIVE_B");
  EXPECT_NE(SetVolumeLabelOf("X", 'B'), 0u);  // a fixed disk: the caller may ignore it
}

}  // namespace
}  // namespace stashwell
