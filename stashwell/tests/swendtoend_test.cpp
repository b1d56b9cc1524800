// The built program, run unattended without a display: a backup, then a
// restore, of an example directory, compared file by file; the archive is
// also checked by independent tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int RunTool(const std::string& cmd) {
  // Bounded: a run that hangs is killed and counts as a failure.
  int rc = std::system(("timeout 120 " + cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a command; its standard output and error go to files.
int RunCaptured(const std::string& cmd, const fs::path& out, const fs::path& err) {
  int rc = std::system(("timeout 120 " + cmd + " >" + out.string() + " 2>" + err.string()).c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The lines of a text that the program itself wrote (it names itself).
std::vector<std::string> ProgramLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind("stashwell: ", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SwProgram : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("swe2e-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "bin");
    fs::copy_file(STASHWELL_PROGRAM, Dir / "bin" / "stashwell");
    fs::permissions(Dir / "bin" / "stashwell", fs::perms::owner_all);
    fs::create_directories(Dir / "bin" / "files" / "docs" / "deep");
    Files = {{"readme.txt", "hello world\n"},
             {"empty.txt", ""},
             {"with space.txt", std::string(100000, 'x')},
             {"docs/\xc3\xbc" "ber.txt", "umlaut"},
             {"docs/deep/d.txt", "deep"}};
    for (auto& [name, data] : Files) std::ofstream(Dir / "bin" / "files" / name, std::ios::binary) << data;
  }
  void TearDown() override { fs::remove_all(Dir); }
  void WriteIni(const std::string& extra) {
    std::ofstream ini(Dir / "bin" / "SW.INI");
    ini << "[Options]\nProgramTitle=Example \nFilesToBackup=*.txt\nRecurseSubDirs=1\n"
        << "BackupLocation=" << (Dir / "backup.zip").string() << "\nBaseDirectory=files\n"
        << "Automate=1\nPopupErrorsWhileAutomated=1\n" << extra
        << "[LanguageSupport]\nBackup=Backup\nRestore=Restore\n";
  }
  std::string Program() const { return "env -u DISPLAY -u WAYLAND_DISPLAY " + (Dir / "bin" / "stashwell").string(); }

  fs::path Dir;
  std::vector<std::pair<std::string, std::string>> Files;
};

TEST_F(SwProgram, UnattendedBackupAndRestoreGiveBackTheFiles) {
  WriteIni("");
  ASSERT_EQ(RunTool(Program()), 0);
  ASSERT_TRUE(fs::exists(Dir / "backup.zip"));
  EXPECT_EQ(RunTool("unzip -t " + (Dir / "backup.zip").string()), 0);
  EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; sys.exit(zipfile.ZipFile('" + (Dir / "backup.zip").string() +
                "').testzip() is not None)\""),
            0);
  ASSERT_EQ(RunTool(Program() + " R"), 0);
  EXPECT_TRUE(fs::exists(Dir / "bin" / "files.001"));
  for (auto& [name, data] : Files) EXPECT_EQ(ReadFile(Dir / "bin" / "files" / name), data) << name;
}

// A name with a character that the archive's DOS code page lacks (the euro
// sign) must neither make the run fail nor be lost from the backup.
TEST_F(SwProgram, UnattendedRunKeepsFilesWhoseNamesTheDosCodePageLacks) {
  const std::vector<std::pair<std::string, std::string>> extra = {
      {"Rechnung 12 \xe2\x82\xac.txt", "invoice"},
      {"docs/\xe2\x82\xac \xc3\xbc" "ber alles.txt", std::string(70000, 'e')},
  };
  for (auto& [name, data] : extra) {
    std::ofstream(Dir / "bin" / "files" / name, std::ios::binary) << data;
    Files.push_back({name, data});
  }
  WriteIni("");
  ASSERT_EQ(RunTool(Program()), 0);
  EXPECT_EQ(RunTool("unzip -t " + (Dir / "backup.zip").string()), 0);
  std::string names;
  for (auto& [name, data] : extra) names += "'" + name + "',";
  EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; n=zipfile.ZipFile('" + (Dir / "backup.zip").string() +
                    "').namelist(); sys.exit(not all(x in n for x in [" + names + "]))\""),
            0);
  for (auto& [name, data] : Files) std::filesystem::remove(Dir / "bin" / "files" / name);
  ASSERT_EQ(RunTool(Program() + " R"), 0);
  for (auto& [name, data] : Files) EXPECT_EQ(ReadFile(Dir / "bin" / "files" / name), data) << name;
}

// A password beyond ASCII: Info-ZIP on Linux takes the UTF-8 bytes of what
// was typed. Latin letters are written in the Windows code page as they
// always were (and read back in either spelling); characters that code page
// lacks used to become '?', so that any password of as many such characters
// opened the backup and Info-ZIP opened it with none of them.
TEST_F(SwProgram, PasswordsBeyondAsciiAreKeptWholeAndOpenInInfoZip) {
  struct Case {
    const char* password;   // as typed, UTF-8
    const char* infozip;    // the bytes Info-ZIP opens the backup with
    const char* impostor;   // another password that must not open it
  } cases[] = {
      {"p\xc3\xa4ssw\xc3\xb6rd", "p\xe4ssw\xf6rd", "p\xc3\xa4ssw\xc3\xb6rt"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"},
  };
  WriteIni("");
  const std::string zip = (Dir / "backup.zip").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    ASSERT_EQ(RunTool(Program() + " 'P=" + c.password + "'"), 0);
    EXPECT_EQ(RunTool("unzip -t -P '" + std::string(c.infozip) + "' " + zip), 0);
    EXPECT_NE(RunTool("unzip -t -P '?\?\?' " + zip), 0);
    for (auto& [name, data] : Files) fs::remove(Dir / "bin" / "files" / name);
    EXPECT_EQ(RunTool(Program() + " R 'P=" + c.impostor + "'"), 1);
    EXPECT_FALSE(fs::exists(Dir / "bin" / "files" / "readme.txt"));
    ASSERT_EQ(RunTool(Program() + " R 'P=" + c.password + "'"), 0);
    for (auto& [name, data] : Files) EXPECT_EQ(ReadFile(Dir / "bin" / "files" / name), data) << name;
  }
}

TEST_F(SwProgram, PasswordArchivePassesUnzipWithPassword) {
  WriteIni("");
  ASSERT_EQ(RunTool(Program() + " /P=Se3cret"), 0);
  EXPECT_EQ(RunTool("unzip -t -P Se3cret " + (Dir / "backup.zip").string()), 0);
  EXPECT_NE(RunTool("unzip -t -P wrong " + (Dir / "backup.zip").string()), 0);
  // Without the password the unattended restore ends with exit code 1, at
  // the first entry, which it names.
  EXPECT_EQ(RunCaptured(Program() + " R", Dir / "out.txt", Dir / "err.txt"), 1);
  const auto lines = ProgramLines(ReadFile(Dir / "err.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": Cannot extract file - invalid password"), std::string::npos) << lines[0];
  ASSERT_EQ(RunTool(Program() + " R P=Se3cret"), 0);
  for (auto& [name, data] : Files) EXPECT_EQ(ReadFile(Dir / "bin" / "files" / name), data) << name;
}

TEST_F(SwProgram, RestoresArchivesOfInfoZip) {
  WriteIni("");
  std::string src = (Dir / "bin" / "files").string();
  for (const char* opts : {"-1", "-6", "-9", "-0", "-6 -P pw"}) {
    SCOPED_TRACE(opts);
    fs::remove(Dir / "backup.zip");
    ASSERT_EQ(RunTool("sh -c 'cd " + src + " && zip -r " + opts + " " + (Dir / "backup.zip").string() + " .'"), 0);
    std::string pw = std::string(opts).find("-P") != std::string::npos ? " P=pw" : "";
    ASSERT_EQ(RunTool(Program() + " R" + pw), 0);
    for (auto& [name, data] : Files) EXPECT_EQ(ReadFile(Dir / "bin" / "files" / name), data) << name;
    fs::remove_all(Dir / "bin" / "files.001");
    fs::rename(Dir / "bin" / "files", Dir / "bin" / "files.keep");
    fs::rename(Dir / "bin" / "files.keep", Dir / "bin" / "files");
  }
}

// A folder the backup cannot read (its path longer than the system takes,
// or no permission to list it) used to be left out without a word, the run
// ending with exit code 0 and its files missing from the backup. It is
// named, and the run fails; what could be read is saved.
TEST_F(SwProgram, AFolderTheBackupCannotReadIsNamedAndFailsTheRun) {
  const fs::path files = Dir / "bin" / "files";
  // Made level by level from the one above: the whole path is too long
  // for the system to take at once.
  const std::string level = "level" + std::string(200, 'x');
  struct RemoveDeep {
    fs::path top;
    ~RemoveDeep() { std::system(("rm -rf '" + top.string() + "'").c_str()); }
  } cleanup{files / level};
  int fd = open(files.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  size_t length = files.string().size();
  for (int i = 0; length <= PATH_MAX; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    length += level.size() + 1;
  }
  const int file = openat(fd, "lost.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  // The first level whose path passes the limit is the one named.
  fs::path named = files;
  while (named.string().size() < PATH_MAX) named /= level;
  WriteIni("");
  ASSERT_EQ(RunCaptured(Program(), Dir / "out.txt", Dir / "err.txt"), 1);
  const auto lines = ProgramLines(ReadFile(Dir / "err.txt"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "stashwell: not backed up: " + named.string() + ": a folder that cannot be read: File name too long",
                       "stashwell: Backup incomplete: 1 item(s) not backed up; there was no previous archive, and what "
                       "this run saved is in \"" + (Dir / "backup.incomplete.zip").string() + "\""}));
  EXPECT_FALSE(fs::exists(Dir / "backup.zip"));
  EXPECT_EQ(RunTool("python3 -c \"import zipfile,sys; sys.exit(len(zipfile.ZipFile(sys.argv[1]).namelist())!=" +
                    std::to_string(Files.size()) + ")\" " + (Dir / "backup.incomplete.zip").string()),
            0);
}

// An unattended run used to end with exit code 1 and not a word of what it
// missed. Every file left out of a backup and every entry not restored has
// a line of its own on standard error, with the reason.
TEST_F(SwProgram, UnattendedRunsNameEveryItemTheyMiss) {
  fs::path files = Dir / "bin" / "files";
  std::ofstream(files / "big.txt").close();
  fs::resize_file(files / "big.txt", uint64_t(1) << 32);
  fs::create_symlink(files / "nowhere.txt", files / "dangling.txt");
  fs::create_directory_symlink(files / "docs", files / "docslink");
  WriteIni("");
  ASSERT_EQ(RunCaptured(Program(), Dir / "out.txt", Dir / "err.txt"), 1);
  auto lines = ProgramLines(ReadFile(Dir / "err.txt"));
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (std::vector<std::string>{
                       "stashwell: not backed up: " + (files / "big.txt").string() +
                           ": Cannot insert file - 4 GiB or larger, more than the archive format can hold",
                       "stashwell: not backed up: " + (files / "dangling.txt").string() + ": Cannot open file \"" +
                           (files / "dangling.txt").string() + "\": No such file or directory",
                       "stashwell: not backed up: " + (files / "docslink").string() +
                           ": a link to a directory, which the backup does not follow",
                   }));
  EXPECT_EQ(lines.front(), "stashwell: Backup incomplete: 2 item(s) not backed up; there was no previous archive, and "
                           "what this run saved is in \"" + (Dir / "backup.incomplete.zip").string() + "\"");
  EXPECT_EQ(RunTool("unzip -t " + (Dir / "backup.incomplete.zip").string()), 0);

  // An archive of another program with entries this one does not restore.
  std::ofstream(Dir / "make.py")
      << "import zipfile,sys\n"
         "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
         "  for n in ('good.txt','bad-crc.txt','method.txt','../outside.txt'): z.writestr(n,n)\n"
         "  i=zipfile.ZipInfo('link'); i.create_system=3; i.external_attr=0o120777<<16\n"
         "  z.writestr(i,'good.txt')\n"
         "d=bytearray(open(sys.argv[1],'rb').read())\n"
         "def patch(name,local_at,central_at,value,size):\n"
         "  for sig,base,at in ((b'PK\\x03\\x04',30,local_at),(b'PK\\x01\\x02',46,central_at)):\n"
         "    p=d.find(sig)\n"
         "    while p>=0:\n"
         "      if d[p+base:p+base+len(name)]==name: d[p+at:p+at+size]=value.to_bytes(size,'little')\n"
         "      p=d.find(sig,p+4)\n"
         "patch(b'bad-crc.txt',14,16,0x12345678,4)\n"
         "patch(b'method.txt',8,10,99,2)\n"
         "open(sys.argv[1],'wb').write(d)\n";
  ASSERT_EQ(RunTool("python3 " + (Dir / "make.py").string() + " " + (Dir / "backup.zip").string()), 0);
  ASSERT_EQ(RunCaptured(Program() + " R", Dir / "out.txt", Dir / "err.txt"), 1);
  EXPECT_EQ(ProgramLines(ReadFile(Dir / "err.txt")),
            (std::vector<std::string>{
                "stashwell: not restored: bad-crc.txt: Failed CRC Check",
                "stashwell: not restored: method.txt: Cannot extract file - unsupported compression method",
                "stashwell: not restored: ../outside.txt: Cannot extract file - its name leads outside the base "
                "directory",
                "stashwell: not restored: link: Cannot extract file - symbolic links are not restored",
            }));
  EXPECT_EQ(ReadFile(files / "good.txt"), "good.txt");
  EXPECT_FALSE(fs::exists(Dir / "bin" / "outside.txt"));
}

// Without a display and without Automate the window used to wait for a
// click nobody could give. Such a run says how to run unattended and ends
// with exit code 2; --help shows the command line and ends with 0, also
// where a run would start by itself.
TEST_F(SwProgram, WithoutADisplayOnlyUnattendedRunsStart) {
  enum Settings { kNone, kNotUnattended, kUnattended };
  struct Case { const char* what; Settings settings; const char* args; int code; const char* says; } cases[] = {
      {"no settings file", kNone, "", 2, "Automate=1"},
      {"not unattended", kNotUnattended, "R", 2, "Automate=1"},
      {"help, no settings file", kNone, "--help", 0, "Exit codes"},
      {"help, unattended", kUnattended, "--help", 0, "Exit codes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Dir / "bin" / "SW.INI");
    if (c.settings == kUnattended) WriteIni("");
    if (c.settings == kNotUnattended)
      std::ofstream(Dir / "bin" / "SW.INI") << "[Options]\nAutomate=0\nBaseDirectory=files\nBackupLocation="
                                            << (Dir / "backup.zip").string() << "\n";
    EXPECT_EQ(RunCaptured(Program() + " " + c.args, Dir / "out.txt", Dir / "err.txt"), c.code);
    const std::string said = ReadFile(Dir / (c.code == 0 ? "out.txt" : "err.txt"));
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(Dir / "backup.zip"));
    EXPECT_FALSE(fs::exists(Dir / "bin" / "files.001"));
  }
}

}  // namespace
