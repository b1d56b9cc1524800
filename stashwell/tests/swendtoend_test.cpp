// The built program, run unattended without a display: a backup, then a
// restore, of an example directory, compared file by file; the archive is
// also checked by independent tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

int RunTool(const std::string& cmd) {
  // Bounded: a run that hangs is killed and counts as a failure.
  int rc = std::system(("timeout 120 " + cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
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

TEST_F(SwProgram, PasswordArchivePassesUnzipWithPassword) {
  WriteIni("");
  ASSERT_EQ(RunTool(Program() + " /P=Se3cret"), 0);
  EXPECT_EQ(RunTool("unzip -t -P Se3cret " + (Dir / "backup.zip").string()), 0);
  EXPECT_NE(RunTool("unzip -t -P wrong " + (Dir / "backup.zip").string()), 0);
  // Without the password the unattended restore ends with exit code 1.
  EXPECT_EQ(RunTool(Program() + " R"), 1);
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

}  // namespace
