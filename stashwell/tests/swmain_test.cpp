// The window: settings file, command line, unattended start, double-clicks,
// and the backup and restore runs driven through the window's own
// operations, with every message box answered by a script.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/ui.h"
#include "platform/volume.h"
#include "stashwell/main.h"
#include "stashwell/routines.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swzipcry.h"
#include "stashwell/tests/swfulldisk.h"

// The font configuration library keeps a few allocations for the whole
// process on purpose; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace stashwell {
namespace {

namespace fs = std::filesystem;

QApplication& App() {
  static int argc = 1;
  static char name[] = "stashwell_app_tests";
  static char* argv[] = {name, nullptr};
  platform::PrepareGuiEnvironment();
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SwWindow : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    Dir = fs::temp_directory_path() / ("swwin-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "data" / "sub");
    std::ofstream(Dir / "data" / "a.txt") << "alpha";
    std::ofstream(Dir / "data" / "b.txt") << std::string(50000, 'b');
    std::ofstream(Dir / "data" / "sub" / "c.txt") << "gamma";
    std::ofstream(Dir / "data" / "skip.bin") << "not a text";
    platform::SetUiService(&Ui);
  }
  void TearDown() override {
    platform::SetUiService(nullptr);
    fs::remove_all(Dir);
  }
  void WriteIni(const std::string& extraOptions) {
    std::ofstream ini(Dir / "SW.INI");
    ini << "[Options]\nProgramTitle=\"Saver \"\nFilesToBackup=*.txt;sub\\*.txt\nRecurseSubDirs=0\n"
        << "BackupLocation=" << (Dir / "out" / "backup.zip").string() << "\n"
        << "BaseDirectory=data\nFileOverwriteCheck=1\nRenameBeforeRestore=1\n" << extraOptions
        << "[LanguageSupport]\nMainInstrBackup=Back up now\nMainInstrRestore=Restore now\n"
        << "Backup=Backup\nRestore=Restore\nConfirmOverwrite=Replace\nConfirmationCaption=Confirm\n"
        << "BackupComplete=Done backup\nRestoreComplete=Done restore\nBackupNotFound=No backup\n"
        << "Abort=Stopped\nPasswordError=Bad password\nMainDblClck=\"Version \"\nRequestNextDisk=\"Next disk \"\n"
        << "EnterFloppy=Insert floppy\nCannotRenameRootDirectory=Root\nRenameDirectoryErrorMess=NoRename\n"
        << "CreateDirectoryErrorMess=NoCreate\nButtonCancel=Cancel\nButtonOKBackup=Go\nButtonOKRestore=Back\n";
    fs::create_directories(Dir / "out");
  }
  std::unique_ptr<TfrmMain> Form(std::vector<std::string> args = {}) {
    auto f = std::make_unique<TfrmMain>(std::move(args), (Dir / "stashwell").string());
    f->OnHalt = [this](int code) { Halted.push_back(code); };
    return f;
  }

  fs::path Dir;
  platform::ScriptedUiService Ui;
  std::vector<int> Halted;
  static inline int Counter = 0;
};

TEST_F(SwWindow, MissingSettingsFileShowsErrorEverywhere) {
  auto f = Form();
  EXPECT_EQ(f->FCaption, "ERRORERROR");
  EXPECT_EQ(f->lblInstructions->text().toStdString(), "ERROR");
  EXPECT_EQ(f->btnOK->text().toStdString(), "ERROR");
  EXPECT_EQ(f->BackupLocation(), "ERROR");
  EXPECT_EQ(f->FBaseDirectory, f->FProgramDir + "ERROR");
  EXPECT_TRUE(f->FGlyphsoff);
  EXPECT_TRUE(f->FFileOverwriteCheck);
  EXPECT_TRUE(f->FPopupErrorsWhileAutomated);
  EXPECT_FALSE(f->FAutomate);
  EXPECT_EQ(f->FProgramDir.back(), '\\');
  EXPECT_EQ(f->height(), 140);
}

TEST_F(SwWindow, CommandLineSelectsRestoreAndPassword) {
  struct Case { std::vector<std::string> args; bool backup; bool given; std::string password; } cases[] = {
      {{"r"}, false, false, ""},
      {{"/r"}, false, false, ""},
      {{"-R"}, false, false, ""},
      {{"/P=SeCret"}, true, true, "SeCret"},
      {{"-p=MiXed"}, true, true, "MiXed"},
      {{"xxp=abc"}, true, true, "abc"},
      {{"P=one", "/R", "p=two"}, false, true, "two"},
      {{"other", "RR"}, true, false, ""},
  };
  WriteIni("");
  for (auto& c : cases) {
    auto f = Form(c.args);
    EXPECT_EQ(f->FBackupMode, c.backup) << c.args[0];
    EXPECT_EQ(f->FPasswordGiven, c.given) << c.args[0];
    EXPECT_EQ(f->FPassword, c.password) << c.args[0];
    EXPECT_EQ(f->FCaption, c.backup ? "Saver Backup" : "Saver Restore");
  }
}

TEST_F(SwWindow, UnattendedRunStartsOnceAfterTheTimer) {
  WriteIni("Automate=1\n");
  auto f = Form();
  f->FormShow();
  EXPECT_TRUE(f->Timer1->isActive());
  // Without a display (as here) nobody waits to see the window: no delay.
  EXPECT_EQ(f->Timer1->interval(), 0);
  f->Timer1Timer();
  EXPECT_FALSE(f->Timer1->isActive());
  EXPECT_TRUE(f->FRunStarted);
  EXPECT_TRUE(f->Closed());
  EXPECT_TRUE(Ui.Shown.empty());
  // Showing the window again (after a minimise) starts nothing.
  f->FormShow();
  EXPECT_FALSE(f->Timer1->isActive());
  EXPECT_TRUE(fs::exists(Dir / "out" / "backup.zip"));
}

TEST_F(SwWindow, EveryThirdDoubleClickShowsTheSameMessage) {
  WriteIni("");
  auto f = Form();
  for (int i = 0; i < 6; ++i) f->FormDblClick();
  EXPECT_EQ(Ui.Texts(), (std::vector<std::string>{"Version 1.1", "Version 1.1"}));
  WriteIni("Automate=1\n");
  Ui.Shown.clear();
  auto g = Form();
  for (int i = 0; i < 6; ++i) g->FormDblClick();
  EXPECT_TRUE(Ui.Shown.empty());
}

TEST_F(SwWindow, CancelWithoutRunClosesAtOnce) {
  WriteIni("");
  auto f = Form();
  f->btnCancelClick();
  EXPECT_TRUE(f->Closed());
  EXPECT_EQ(f->ExitCode(), 0);
}

TEST_F(SwWindow, UnattendedRunWithFailedEntriesEndsWithOne) {
  // A stored name with a drive is refused on restore; the other entries are
  // restored, but the unattended run must not report plain success.
  WriteIni("Automate=1\nPopupErrorsWhileAutomated=0\n");
  auto b = Form();
  b->btnOKClick();
  ASSERT_TRUE(b->Closed());
  EXPECT_EQ(b->ExitCode(), 0);
  EXPECT_TRUE(Halted.empty());

  // Add an entry whose name reaches outside the base directory.
  fs::path zip = Dir / "out" / "backup.zip";
  fs::path evil = Dir / "evil";
  fs::create_directories(evil);
  std::ofstream(evil / "x.txt") << "outside";
  std::string cmd = "cd '" + evil.string() + "' && zip -q '" + zip.string() + "' x.txt && "
                    "printf '@ x.txt\\n@=../x.txt\\n' | zipnote -w '" + zip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  auto r = Form({"R"});
  r->btnOKClick();
  EXPECT_TRUE(r->Closed());
  EXPECT_EQ(Halted, (std::vector<int>{1}));
  EXPECT_EQ(ReadFile(Dir / "data" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(Dir / "x.txt"));
}

TEST_F(SwWindow, BackupThenRestoreGivesTheSameFiles) {
  WriteIni("");
  auto b = Form({"P=pw"});
  b->btnOKClick();
  EXPECT_TRUE(b->Closed());
  EXPECT_EQ(Ui.Texts(), (std::vector<std::string>{"Done backup"}));
  ASSERT_TRUE(fs::exists(Dir / "out" / "backup.zip"));
  EXPECT_EQ(b->Gauge1->value(), 100);

  Ui.Shown.clear();
  auto r = Form({"R", "P=pw"});
  r->btnOKClick();
  EXPECT_TRUE(r->Closed());
  EXPECT_EQ(Ui.Texts(), (std::vector<std::string>{"Done restore"}));
  // The old base directory was moved aside, the new one holds the archive.
  EXPECT_TRUE(fs::exists(Dir / "data.001" / "a.txt"));
  EXPECT_EQ(ReadFile(Dir / "data" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(Dir / "data" / "b.txt"), std::string(50000, 'b'));
  EXPECT_EQ(ReadFile(Dir / "data" / "sub" / "c.txt"), "gamma");
  EXPECT_FALSE(fs::exists(Dir / "data" / "skip.bin"));
  EXPECT_EQ(r->Gauge1->value(), 100);
}

TEST_F(SwWindow, DecliningOverwriteLeavesOldArchiveAndWindowReady) {
  WriteIni("");
  std::ofstream(Dir / "out" / "backup.zip") << "old";
  Ui.Answer(platform::MsgResult::No);
  auto f = Form();
  f->btnOKClick();
  ASSERT_EQ(Ui.Shown.size(), 1u);
  EXPECT_EQ(Ui.Shown[0].Text, "Replace: " + (Dir / "out" / "backup.zip").string());
  EXPECT_EQ(Ui.Shown[0].Caption, "Confirm");
  EXPECT_FALSE(Ui.Shown[0].Owned);
  EXPECT_EQ(ReadFile(Dir / "out" / "backup.zip"), "old");
  EXPECT_FALSE(f->Closed());
  EXPECT_TRUE(f->btnOK->isEnabled());
  EXPECT_FALSE(f->FRunning);
}

TEST_F(SwWindow, RestoreErrorsFollowTheModeRules) {
  struct Case { std::string options; std::vector<std::string> shown; std::vector<int> halted; bool closed; } cases[] = {
      {"", {"No backup"}, {}, false},
      {"Automate=1\n", {"No backup"}, {1}, true},
      {"Automate=1\nPopupErrorsWhileAutomated=0\n", {}, {1}, true},
  };
  for (auto& c : cases) {
    WriteIni(c.options);
    Ui.Shown.clear();
    Halted.clear();
    auto f = Form({"R"});
    f->btnOKClick();
    EXPECT_EQ(Ui.Texts(), c.shown) << c.options;
    EXPECT_EQ(Halted, c.halted) << c.options;
    EXPECT_EQ(f->Closed(), c.closed) << c.options;
    if (!c.closed) {
      EXPECT_FALSE(f->btnOK->isEnabled());
      EXPECT_TRUE(f->FRunning);
    }
  }
}

TEST_F(SwWindow, RenamesBaseDirectoryToFirstFreeNumber) {
  fs::create_directories(Dir / "x");
  fs::create_directories(Dir / "x.001");
  EXPECT_TRUE(RenameToNumberedDirectory((Dir / "x").string() + "\\"));
  EXPECT_TRUE(fs::exists(Dir / "x.002"));
  EXPECT_TRUE(RenameToNumberedDirectory((Dir / "missing").string()));
  EXPECT_FALSE(RenameToNumberedDirectory("C:\\"));
  EXPECT_EQ(AddBackslash("X:"), "X:\\");
  EXPECT_EQ(AddBackslash("X"), "X");
  EXPECT_EQ(AddBackslash(""), "");
}

// Whether Password passes the check byte of the archive's first entry. The
// header's bytes are random, so about one wrong password in 256 passes it
// and is then refused only by the entry's CRC, which is another message.
bool FirstEntryAdmits(const std::string& zip, const std::string& password) {
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(zip[at])) | uint32_t(uint8_t(zip[at + 1])) << 8; };
  const uint32_t flag = u16(6), time = u16(10), crc = u16(14) | u16(16) << 16;
  uint8_t header[12];
  std::copy_n(zip.data() + 30 + u16(26) + u16(28), 12, header);
  TSwZipKeys keys;
  keys.Reset(password);
  keys.Decrypt(header, 12);
  return header[11] == uint8_t(((flag & 8) ? time << 16 : crc) >> 24);
}

// A missing or wrong password used to show its box twice, then "Process
// aborted by user"; the run ends at the first box now, and since nothing
// was restored the base directory is as it was.
TEST_F(SwWindow, PasswordFailureIsSaidOnceAndLeavesTheBaseDirectory) {
  struct Case { std::string options; std::string password; std::vector<std::string> shown; std::vector<int> halted; } cases[] = {
      {"", "", {"Bad password"}, {}},
      {"", "P=wrong", {"Bad password"}, {}},
      {"Automate=1\n", "", {"Bad password"}, {1}},
      {"Automate=1\nPopupErrorsWhileAutomated=0\n", "P=wrong", {}, {1}},
  };
  WriteIni("");
  // An archive whose check byte refuses both wrong passwords. The one
  // written before goes first: a backup over it would ask whether to
  // replace it, and stop there.
  do {
    fs::remove(Dir / "out" / "backup.zip");
    auto b = Form({"P=secret"});
    b->btnOKClick();
    ASSERT_TRUE(b->Closed());
  } while (FirstEntryAdmits(ReadFile(Dir / "out" / "backup.zip"), "") ||
           FirstEntryAdmits(ReadFile(Dir / "out" / "backup.zip"), "wrong"));
  ASSERT_TRUE(FirstEntryAdmits(ReadFile(Dir / "out" / "backup.zip"), "secret"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.options + c.password);
    WriteIni(c.options);
    Ui.Shown.clear();
    Halted.clear();
    auto r = Form({"R", c.password});
    r->btnOKClick();
    EXPECT_EQ(Ui.Texts(), c.shown);
    EXPECT_EQ(Halted, c.halted);
    EXPECT_TRUE(r->Closed());
    EXPECT_EQ(ReadFile(Dir / "data" / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(Dir / "data.001"));
  }
}

// The archive must be there and readable before the base directory is
// moved aside: a missing archive used to be reported only after the move,
// and an empty or damaged one gave a "complete" restore of nothing.
TEST_F(SwWindow, RestoreThatCannotHappenLeavesTheBaseDirectory) {
  const std::string from = "Cannot restore from \"" + (Dir / "out" / "backup.zip").string() + "\": ";
  struct Case { const char* what; const char* content; std::string shown; } cases[] = {
      {"missing", nullptr, "No backup"},
      {"empty", "", from + "Invalid file - not a PKZip file; nothing was changed"},
      {"not an archive", "these are not the bytes of an archive",
       from + "Invalid file - not a PKZip file; nothing was changed"},
      {"no entries", "PK\x05\x06", from + "the archive holds no entries; nothing was changed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni("Automate=1\n");
    fs::remove(Dir / "out" / "backup.zip");
    if (c.content) {
      std::ofstream zip(Dir / "out" / "backup.zip", std::ios::binary);
      zip << c.content;
      if (std::string(c.content) == "PK\x05\x06") zip << std::string(18, '\0');
    }
    Ui.Shown.clear();
    Halted.clear();
    auto r = Form({"R"});
    testing::internal::CaptureStderr();
    r->btnOKClick();
    const std::string said = testing::internal::GetCapturedStderr();
    // Unattended, the message goes to standard error; a box shows the
    // texts of the settings file.
    if (c.content) {
      EXPECT_TRUE(Ui.Texts().empty());
      EXPECT_EQ(said, "stashwell: " + c.shown + "\n");
    } else {
      EXPECT_EQ(Ui.Texts(), std::vector<std::string>{c.shown});
    }
    EXPECT_EQ(Halted, std::vector<int>{1});
    EXPECT_EQ(ReadFile(Dir / "data" / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(Dir / "data.001"));
  }
}

// A full disk during a backup used to leave only a truncated archive, the
// old one deleted first. The old archive stays; the run ends with an error
// that names the archive and the reason.
TEST_F(SwWindow, BackupOnAFullDiskKeepsTheOldArchive) {
  WriteIni("Automate=1\n");
  auto first = Form();
  first->btnOKClick();
  ASSERT_TRUE(first->Closed());
  const std::string old = ReadFile(Dir / "out" / "backup.zip");
  std::string noise(200000, '\0');
  uint32_t x = 9;
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 16);
  std::ofstream(Dir / "data" / "big.txt", std::ios::binary) << noise;
  testhooks::FullDiskVolumeService disk((Dir / "out").string(), int64_t(old.size()) + 100000);
  platform::SetVolumeService(&disk);
  Ui.Shown.clear();
  auto f = Form();
  f->btnOKClick();
  platform::SetVolumeService(nullptr);
  EXPECT_EQ(ReadFile(Dir / "out" / "backup.zip"), old);
  EXPECT_EQ(Halted, std::vector<int>{1});
  ASSERT_EQ(Ui.Shown.size(), 1u);
  EXPECT_EQ(Ui.Shown[0].Text,
            "Cannot write \"" + (Dir / "out" / "backup.zip").string() + "\": No space left on device");
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "out"), fs::directory_iterator()), 1);
}

TEST_F(SwWindow, CancelDuringBackupStopsAtNextProgress) {
  WriteIni("");
  auto f = Form();
  f->SwZipKit1.OnArchiveItemProgress = [&](TSwObject*, TSwArchiveItem*, uint8_t, bool&) { f->btnCancelClick(); };
  f->btnOKClick();
  auto texts = Ui.Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Stopped");
  EXPECT_EQ(texts[1], "Process aborted by user");
  EXPECT_TRUE(f->Closed());
}

TEST_F(SwWindow, WaitsForDiskInDriveA) {
  fs::create_directories(Dir / "floppy");
  setenv("TESSARINE_DRIVE_A", (Dir / "floppy").c_str(), 1);
  platform::TestVolumeService volume((Dir / "floppy").string(), 1 << 20, 1);
  volume.InsertDisk(platform::TestVolumeService::kNoDisk);
  platform::SetVolumeService(&volume);
  WriteIni("");
  {
    std::ofstream ini(Dir / "SW.INI", std::ios::app);
    ini << "[Options]\n";
  }
  auto f = Form();
  f->editBackupLocation->setText("A:\\BACKUP.ZIP");
  Ui.Answer(platform::MsgResult::Ok);
  Ui.Answer(platform::MsgResult::Ok, [&](const platform::MessageBoxRequest&) { volume.InsertDisk(0); });
  f->btnOKClick();
  EXPECT_EQ(Ui.Texts()[0], "Insert floppy");
  EXPECT_EQ(Ui.Texts()[1], "Insert floppy");
  EXPECT_TRUE(f->Closed());
  EXPECT_TRUE(volume.HasFileOn(0, "BACKUP.ZIP"));
  // Cancel leaves the window ready for another start.
  volume.InsertDisk(platform::TestVolumeService::kNoDisk);
  Ui.Shown.clear();
  Ui.Answer(platform::MsgResult::Cancel);
  auto g = Form();
  g->editBackupLocation->setText("a:\\BACKUP.ZIP");
  g->btnOKClick();
  EXPECT_FALSE(g->Closed());
  EXPECT_TRUE(g->btnOK->isEnabled());
  platform::SetVolumeService(nullptr);
  unsetenv("TESSARINE_DRIVE_A");
}

TEST_F(SwWindow, SpannedBackupOverThreeDisksRestoresDiskByDisk) {
  fs::create_directories(Dir / "floppy");
  setenv("TESSARINE_DRIVE_A", (Dir / "floppy").c_str(), 1);
  platform::TestVolumeService volume((Dir / "floppy").string(), 40 * 1024, 3);
  platform::SetVolumeService(&volume);
  // Data that does not compress, so that it needs three disks.
  std::string noise(90000, '\0');
  uint32_t x = 1;
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 16);
  std::ofstream(Dir / "data" / "noise.txt", std::ios::binary) << noise;
  WriteIni("");
  auto f = Form();
  f->editBackupLocation->setText("A:\\BACKUP.ZIP");
  for (int i = 0; i < 2; ++i)
    Ui.Answer(platform::MsgResult::Ok, [&](const platform::MessageBoxRequest&) { volume.InsertNextDisk(); });
  f->btnOKClick();
  auto texts = Ui.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Next disk 2");
  EXPECT_EQ(texts[1], "Next disk 3");
  EXPECT_EQ(texts[2], "Done backup");
  EXPECT_EQ(volume.LabelOf(0), "PKBACK# 001");
  EXPECT_EQ(volume.LabelOf(2), "PKBACK# 003");

  // Restore: the archive asks for the last disk, then each disk by number.
  volume.InsertDisk(0);
  Ui.Shown.clear();
  auto insertAsked = [&](const platform::MessageBoxRequest& r) {
    if (r.Text.find("last disk") != std::string::npos) volume.InsertDisk(2);
    size_t at = r.Text.find("number ");
    if (at != std::string::npos) volume.InsertDisk(size_t(std::stoi(r.Text.substr(at + 7)) - 1));
  };
  for (int i = 0; i < 12; ++i) Ui.Answer(platform::MsgResult::Ok, insertAsked);
  auto r = Form({"R"});
  r->editBackupLocation->setText("A:\\BACKUP.ZIP");
  r->btnOKClick();
  texts = Ui.Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Insert the last disk in the spanned disk set");
  EXPECT_EQ(texts[1], "Insert disk number 1 of the spanned disk set");
  EXPECT_EQ(texts.back(), "Done restore");
  EXPECT_EQ(ReadFile(Dir / "data" / "noise.txt"), noise);
  EXPECT_EQ(ReadFile(Dir / "data" / "b.txt"), std::string(50000, 'b'));
  platform::SetVolumeService(nullptr);
  unsetenv("TESSARINE_DRIVE_A");
}

// The next disk asked for and "OK" answered with the filled disk still in
// the drive: the disk is asked for again, never offered for overwriting;
// a run that never gets a new disk ends with the error, the filled disk
// as it was, and no "Done backup".
TEST_F(SwWindow, NextDiskConfirmedWithoutAChangeIsAskedAgainAndNeverOverwritten) {
  fs::create_directories(Dir / "floppy");
  setenv("TESSARINE_DRIVE_A", (Dir / "floppy").c_str(), 1);
  std::string noise(90000, '\0');
  uint32_t x = 7;
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 16);
  std::ofstream(Dir / "data" / "noise.txt", std::ios::binary) << noise;
  WriteIni("");
  struct Case {
    const char* what;
    bool changes;  // the disk is changed at the second request
    std::vector<std::string> shown;
  } cases[] = {
      {"changed when asked again", true, {"Next disk 2", "Next disk 2", "Next disk 3", "Done backup"}},
      {"never changed", false, {"Next disk 2", "Next disk 2", "Next disk 2", SwText(35)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TestVolumeService volume((Dir / "floppy").string(), 40 * 1024, 3);
    platform::SetVolumeService(&volume);
    std::vector<uint8_t> firstDisk;
    volume.OnDiskChanged = [&](size_t) {
      if (firstDisk.empty()) firstDisk = volume.FileOn(0, "BACKUP.ZIP");
    };
    Ui.Shown.clear();
    Ui.Script.clear();
    Ui.Answer(platform::MsgResult::Ok);
    for (int i = 0; i < 2; ++i)
      Ui.Answer(platform::MsgResult::Ok, [&](const platform::MessageBoxRequest&) {
        if (c.changes) volume.InsertNextDisk();
      });
    auto f = Form();
    f->editBackupLocation->setText("A:\\BACKUP.ZIP");
    f->btnOKClick();
    EXPECT_EQ(Ui.Texts(), c.shown);
    if (!c.changes) {
      // Still the first disk, as it was when it was filled.
      EXPECT_EQ(volume.CurrentDisk(), 0u);
      EXPECT_EQ(volume.UsedOn(1), 0);
      firstDisk = volume.FileOn(0, "BACKUP.ZIP");
      ASSERT_GT(firstDisk.size(), 30000u);
      EXPECT_EQ(std::string(firstDisk.begin(), firstDisk.begin() + 4), std::string("PK\x07\x08", 4));
    } else {
      EXPECT_EQ(volume.FileOn(0, "BACKUP.ZIP"), firstDisk);
      EXPECT_EQ(volume.LabelOf(2), "PKBACK# 003");
    }
    platform::SetVolumeService(nullptr);
  }
  unsetenv("TESSARINE_DRIVE_A");
}

}  // namespace
}  // namespace stashwell
