// The ZIP component with its real compressors: archives of every method,
// with and without a password, checked by independent tools; archives of
// the old methods restored; the component's own rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "stashwell/swplatform.h"
#include "stashwell/swzipkit.h"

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

class SwZipKitTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("swkit-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "src" / "sub dir");
    std::string noise(40000, '\0');
    uint32_t x = 5;
    for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 16);
    Files = {{"text.txt", std::string(30000, 'a') + "tail"},
             {"empty.txt", ""},
             {"noise.bin", noise},
             {"name with spaces.txt", "spaces"},
             {"sub dir/\xc3\xa4rger \xc3\xb6l.txt", "umlauts"}};
    for (auto& [n, d] : Files) std::ofstream(Dir / "src" / n, std::ios::binary) << d;
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
  std::vector<std::pair<std::string, std::string>> Files;
  static inline int Counter = 0;
};

TEST_F(SwZipKitTest, ArchivesOfEveryMethodPassIndependentChecks) {
  struct Case { TSwZipSupportedMethod method; const char* password; } cases[] = {
      {smStored, ""}, {smDeflated, ""}, {smBestMethod, ""}, {smStored, "pw1"}, {smDeflated, "pw2"}, {smBestMethod, "pw3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + c.password);
    std::string zip = (Dir / "t.zip").string();
    fs::remove(zip);
    {
      TSwZipKit kit;
      kit.SetBaseDirectory((Dir / "src").string());
      kit.SetPassword(c.password);
      kit.SetCompressionMethodToUse(c.method);
      kit.SetStoreOptions(kit.GetStoreOptions() | soRecurse);
      kit.SetFileName(zip);
      kit.AddMatching("*.*", 63);
      kit.Commit();
      kit.Detach();
    }
    std::string pw = *c.password ? std::string(" -P ") + c.password : std::string();
    EXPECT_EQ(RunTool("unzip -t" + pw + " " + zip), 0);
    // Python reads each entry (names are in the DOS code page) and compares.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\npw=sys.argv[2].encode() or None\n"
                         "assert z.testzip() is None if pw is None else True\n"
                         "for i in z.infolist():\n"
                         "  n=i.filename.encode('cp437').decode('cp850')\n"
                         "  want=open(sys.argv[3]+'/'+n,'rb').read()\n"
                         "  assert z.read(i,pwd=pw)==want, n\n"
                         "assert len(z.infolist())==5\n";
    std::ofstream(Dir / "check.py") << script;
    EXPECT_EQ(RunTool("python3 " + (Dir / "check.py").string() + " " + zip + " '" + c.password + "' '" +
                      (Dir / "src").string() + "'"),
              0);
    // And our own restore gives the same bytes.
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    {
      TSwZipKit kit;
      kit.SetPassword(c.password);
      kit.SetExtractOptions(eoCreateDirs | eoRestorePath);
      kit.SetFileName(zip);
      kit.SetBaseDirectory((Dir / "out").string());
      kit.ExtractMatching("*.*");
    }
    for (auto& [n, d] : Files) EXPECT_EQ(ReadFile(Dir / "out" / n), d) << n;
  }
}

// Names on disk are UTF-8. Those the DOS code page can hold keep being
// stored in it; the others (euro sign, trade mark, S with caron) are stored
// in UTF-8 with flag bit 11. Either way every file is in the archive, other
// tools list it under its own name, and a restore gives it back under it.
TEST_F(SwZipKitTest, BacksUpAndRestoresFilesWhoseNamesTheDosCodePageLacks) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"Preis 5 \xe2\x82\xac.txt", true},
      {"\xe2\x82\xac-Ordner/Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln.txt", true},
      {"\xc5\xa0koda \xe2\x84\xa2.bin", true},
      {"caf\xc3\xa9 \xc3\xa4\xc3\xb6\xc3\xbc.txt", false},
      {"name with spaces.txt", false},
  };
  fs::remove_all(Dir / "src");
  fs::create_directories(Dir / "src" / "\xe2\x82\xac-Ordner");
  for (auto& [n, utf8] : names)
    std::ofstream(Dir / "src" / n, std::ios::binary) << "data of " << n << std::string(5000, char(n.size()));
  // Python lists names without flag bit 11 in code page 437, which agrees
  // with the DOS code page on the letters used here.
  std::ofstream(Dir / "list.py") << "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\npw=sys.argv[2].encode() or None\n"
                                    "out=open(sys.argv[4],'w',encoding='utf-8',newline='\\n')\n"
                                    "for i in sorted(z.infolist(),key=lambda i:i.filename):\n"
                                    "  assert z.read(i,pwd=pw)==open(sys.argv[3]+'/'+i.filename,'rb').read(),i.filename\n"
                                    "  out.write('%s\\t%d\\n'%(i.filename,1 if i.flag_bits&0x800 else 0))\n";
  std::vector<std::pair<std::string, bool>> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string expectedListing;
  for (auto& [n, utf8] : sorted) expectedListing += n + "\t" + (utf8 ? "1" : "0") + "\n";

  struct Case { TSwZipSupportedMethod method; const char* password; } cases[] = {{smBestMethod, ""}, {smDeflated, "pw"}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + c.password);
    std::string zip = (Dir / "t.zip").string();
    fs::remove(zip);
    std::vector<int32_t> failures;
    {
      TSwZipKit kit;
      kit.OnProcessItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
        failures.push_back(code);
      };
      kit.SetBaseDirectory((Dir / "src").string());
      kit.SetPassword(c.password);
      kit.SetCompressionMethodToUse(c.method);
      kit.SetStoreOptions(kit.GetStoreOptions() | soRecurse);
      kit.SetFileName(zip);
      kit.AddMatching("*.*", 63);
      kit.Commit();
      kit.Detach();
    }
    EXPECT_TRUE(failures.empty());
    std::string pw = *c.password ? std::string(" -P ") + c.password : std::string();
    EXPECT_EQ(RunTool("unzip -t" + pw + " " + zip), 0);
    fs::remove(Dir / "listing.txt");
    EXPECT_EQ(RunTool("python3 " + (Dir / "list.py").string() + " " + zip + " '" + c.password + "' '" +
                      (Dir / "src").string() + "' " + (Dir / "listing.txt").string()),
              0);
    EXPECT_EQ(ReadFile(Dir / "listing.txt"), expectedListing);

    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    {
      TSwZipKit kit;
      kit.OnProcessItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
        failures.push_back(code);
      };
      kit.SetPassword(c.password);
      kit.SetExtractOptions(eoCreateDirs | eoRestorePath);
      kit.SetFileName(zip);
      kit.SetBaseDirectory((Dir / "out").string());
      kit.ExtractMatching("*.*");
    }
    EXPECT_TRUE(failures.empty());
    std::vector<std::string> restored;
    for (auto& e : fs::recursive_directory_iterator(Dir / "out"))
      if (e.is_regular_file()) restored.push_back(fs::relative(e.path(), Dir / "out").string());
    std::sort(restored.begin(), restored.end());
    std::vector<std::string> want;
    for (auto& [n, utf8] : sorted) want.push_back(n);
    EXPECT_EQ(restored, want);
    for (auto& [n, utf8] : names) EXPECT_EQ(ReadFile(Dir / "out" / n), ReadFile(Dir / "src" / n)) << n;
  }
}

TEST_F(SwZipKitTest, RestoresArchivesOfTheOldMethods) {
  fs::path data = fs::path(STASHWELL_TEST_DATA) / "legacy";
  std::string want = ReadFile(data / "first.txt");
  ASSERT_EQ(want.size(), 1092u);
  for (const char* name : {"shrink.zip", "reduce.zip", "implode.zip"}) {
    SCOPED_TRACE(name);
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    fs::copy_file(data / name, Dir / name, fs::copy_options::overwrite_existing);
    std::vector<int32_t> failures;
    {
      TSwZipKit kit;
      kit.OnProcessItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
        failures.push_back(code);
      };
      kit.SetFileName((Dir / name).string());
      kit.SetBaseDirectory((Dir / "out").string());
      kit.ExtractMatching("*.*");
    }
    EXPECT_TRUE(failures.empty());
    std::string got;
    for (auto& e : fs::directory_iterator(Dir / "out")) got = ReadFile(e.path());
    EXPECT_EQ(got, want);
  }
}

// A restore over files that are there already which fails for an entry
// (a wrong password, damaged data) leaves that file as it was and no
// half-written file beside it; a restore that succeeds replaces it.
TEST_F(SwZipKitTest, RestoreThatFailsLeavesTheFileItWouldHaveReplaced) {
  std::string zip = (Dir / "t.zip").string();
  {
    TSwZipKit kit;
    kit.SetBaseDirectory((Dir / "src").string());
    kit.SetPassword("right");
    kit.SetCompressionMethodToUse(smDeflated);
    kit.SetFileName(zip);
    kit.AddMatching("noise.bin", 63);
    kit.Commit();
    kit.Detach();
  }
  const std::string good = ReadFile(zip);
  // The noise compresses to about itself: its middle is deflated data.
  std::string damaged = good;
  for (size_t i = 0; i < 64; ++i) damaged[20000 + i] = char(~damaged[20000 + i]);
  struct Case {
    const char* what;
    const std::string* archive;
    const char* password;
    bool restored;
  } cases[] = {{"a wrong password", &good, "wrong", false},
               {"damaged data", &damaged, "right", false},
               {"a sound entry", &good, "right", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Dir / "out");
    fs::create_directories(Dir / "out");
    std::ofstream(Dir / "out" / "noise.bin", std::ios::binary) << "what was there";
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << *c.archive;
    try {
      TSwZipKit kit;
      kit.SetPassword(c.password);
      kit.SetPasswordRetries(0);
      kit.SetFileName(zip);
      kit.SetBaseDirectory((Dir / "out").string());
      kit.ExtractMatching("*.*");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(ReadFile(Dir / "out" / "noise.bin"), c.restored ? ReadFile(Dir / "src" / "noise.bin") : "what was there");
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Dir / "out")) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(SwZipKitTest, ComponentRules) {
  TSwZipKit kit;
  EXPECT_EQ(kit.GetVersion(), "1.09");
  kit.SetVersion("2.0");
  EXPECT_EQ(kit.GetVersion(), "1.09");
  EXPECT_EQ(kit.GetStoreOptions(), soStripDrive | soRemoveDots);
  EXPECT_THROW(kit.AddMatching("*.*", 63), ESwNoArchive);
  EXPECT_THROW(kit.ExtractMatching("*.*"), ESwNoArchive);
  // A name that does not exist becomes an empty file at once, and stays so.
  std::string zip = (Dir / "new.zip").string();
  kit.SetFileName(zip);
  EXPECT_TRUE(fs::exists(zip));
  kit.Detach();
  EXPECT_EQ(fs::file_size(zip), 0u);
  // An existing archive is read on opening: progress up to 100, then loaded.
  {
    TSwZipKit w;
    w.SetBaseDirectory((Dir / "src").string());
    w.SetFileName(zip);
    w.AddMatching("*.txt", 63);
    w.Commit();
  }
  std::vector<int> progress;
  int loads = 0;
  kit.OnArchiveProgress = [&](TSwObject*, uint8_t p, bool&) { progress.push_back(p); };
  kit.OnLoad = [&](TSwObject*) { ++loads; };
  kit.SetFileName(zip);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(kit.Archive()->Count(), 3);
  // A base directory that does not exist is refused by an open archive.
  EXPECT_THROW(kit.SetBaseDirectory((Dir / "nowhere").string()), ESwNoSuchDirectory);
}

}  // namespace
}  // namespace stashwell
