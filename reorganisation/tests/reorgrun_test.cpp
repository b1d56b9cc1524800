// The run on product-like databases made by the tests: every record stays,
// every index agrees with its table, leftovers go only where that is safe,
// the data directory is checked before anything is deleted, and a run
// killed at any point loses nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/ui.h"
#include "reorganisation/tests/reorgtestutil.h"

namespace reorganisation::testing {
namespace {

// What the run showed, in order.
struct TRunRecord {
  std::vector<std::string> Status;
  std::vector<std::pair<int32_t, int32_t>> Progress;  // (max, position)
  std::vector<std::string> Notes;
};

// Opens and lists the database as the run does before its tables.
bool ListTables(const std::string& File, TReorgRun& Run) { return Run.ListTables(File); }

class ReorgRun : public ProductFixture {
protected:
  void SetUp() override {
    ProductFixture::SetUp();
    platform::SetUiService(&Ui);
  }
  void TearDown() override {
    platform::SetUiService(nullptr);
    ProductFixture::TearDown();
  }
  // One whole run over DataPath; the settings database must be connected.
  bool Run(const std::string& DataPath, TRunRecord* Record = nullptr) {
    TReorgRun run(DataPath, TestSettings());
    if (Record) {
      run.OnStatus = [Record](const std::string& s) { Record->Status.push_back(s); };
      run.OnProgress = [Record, &run] { Record->Progress.emplace_back(run.ProgressMax, run.ProgressPosition); };
      run.OnNote = [Record](const std::string& s) { Record->Notes.push_back(s); };
    }
    return run.Execute();
  }
  platform::ScriptedUiService Ui;
};

TEST_F(ReorgRun, RepairsEveryTableAndLosesNoRecord) {
  const TProductModel model = MakeProduct();
  DamageInnerFile("OLKEDaten4.bmxd", "Posten!ByName.ind", 4096);
  ConnectSettings();
  TRunRecord record;
  ASSERT_TRUE(Run(DataDir, &record));
  EXPECT_TRUE(Ui.Shown.empty()) << Ui.Shown[0].Text;

  std::set<std::string> tables;
  ExpectSameProduct(ReadProduct(&tables), model);
  // "~Lager" is back as "Lager"; the copy beside "Artikel" is gone.
  EXPECT_EQ(tables.count("OLKEDaten6.bmxd/Lager"), 1u);
  EXPECT_EQ(tables.count("OLKEDaten6.bmxd/~Lager"), 0u);
  EXPECT_EQ(tables.count("OLKEDaten6.bmxd/~Artikel"), 0u);
  bool restoredNoted = false;
  for (const std::string& n : record.Notes) restoredNoted = restoredNoted || n.find("Lager") != std::string::npos;
  EXPECT_TRUE(restoredNoted);
  // The stale work files are gone, whatever the case of their extension.
  for (const auto& e : fs::directory_iterator(Dir / "data"))
    EXPECT_EQ(e.path().extension() == ".bmxd", true) << e.path();

  // The status texts: each table, "OK", then its indexes; the settings
  // table of the product is shown but left alone.
  auto has = [&](const std::string& s) {
    return std::find(record.Status.begin(), record.Status.end(), s) != record.Status.end();
  };
  EXPECT_TRUE(has("Datei <Kunden> wird z.Zt. reorganisiert..."));
  EXPECT_TRUE(has("Datei <ByIdName> wird z.Zt. reorganisiert..."));
  EXPECT_TRUE(has("Datei <a1pw1> wird z.Zt. reorganisiert..."));
  EXPECT_TRUE(has("OK"));
  EXPECT_EQ(record.Status.back(), "");
  // Every position lies within the bar's range.
  for (const auto& p : record.Progress) EXPECT_TRUE(p.second >= 0 && p.second <= p.first);

  // A second run changes nothing.
  TRunRecord second;
  ASSERT_TRUE(Run(DataDir, &second));
  std::set<std::string> tablesAgain;
  ExpectSameProduct(ReadProduct(&tablesAgain), model);
  EXPECT_EQ(tablesAgain, tables);
  EXPECT_TRUE(second.Notes.empty()) << second.Notes[0];
}

TEST_F(ReorgRun, StatusAndProgressOfOneDatabase) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten3.bmxd", {{"Alpha", 3, false, true}, {"a1pw1.dat", 2}, {"netLogIn", 4, true}}, model);
  ConnectSettings();
  TReorgRun run(DataDir, TestSettings());
  std::vector<std::string> log;
  run.OnStatus = [&](const std::string& s) {
    if (!s.empty()) log.push_back(s);
  };
  run.OnProgress = [&] { log.push_back(std::to_string(run.ProgressPosition) + "/" + std::to_string(run.ProgressMax)); };
  ASSERT_TRUE(ListTables("OLKEDaten3.bmxd", run));
  log.clear();
  run.ReorganiseTables();
  // Database missing boxes for the four others are not part of this.
  const std::vector<std::string> expected = {
      "0/3",
      "Datei <Alpha> wird z.Zt. reorganisiert...", "OK", "0/3",
      "Datei <ById> wird z.Zt. reorganisiert...", "1/3",
      "Datei <ByName> wird z.Zt. reorganisiert...", "2/3",
      "Datei <ByIdName> wird z.Zt. reorganisiert...", "3/3",
      "3/3",  // the table counted on a bar the indexes left full
      "Datei <a1pw1> wird z.Zt. reorganisiert...", "3/3",
      "Datei <netLogIn> wird z.Zt. reorganisiert...", "OK", "0/2",
      "Datei <ById> wird z.Zt. reorganisiert...", "1/2",
      "Datei <ByName> wird z.Zt. reorganisiert...", "2/2", "2/2"};
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(Ui.Shown.empty());

  // The last table stays open until the form is clicked; a click closes it
  // and empties "netLogIn" once more.
  ASSERT_TRUE(run.tblFile1.Active());
  run.tblFile1.Append();
  run.tblFile1.FieldByName("Id")->SetAsInteger(99);
  run.tblFile1.Post();
  run.FormClick();
  EXPECT_FALSE(run.tblFile1.Active());
  model["OLKEDaten3.bmxd/netLogIn"].clear();
  ExpectSameProduct(ReadProduct(), model);
}

TEST_F(ReorgRun, NetLogInIsEmptiedBeforeItsRepairAndAMissingDatabaseIsShownOnce) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten5.bmxd", {{"netLogIn", 6, true}, {"Beta", 4}}, model);
  ConnectSettings();
  TRunRecord record;
  ASSERT_TRUE(Run(DataDir, &record));
  // OLKEDaten6, 4, 3 and 2 are missing: one box each, naming the file.
  ASSERT_EQ(Ui.Texts(), (std::vector<std::string>{"Kann Datenbank OLKEDaten6.bmxd nicht öffnen\n",
                                                  "Kann Datenbank OLKEDaten4.bmxd nicht öffnen\n",
                                                  "Kann Datenbank OLKEDaten3.bmxd nicht öffnen\n",
                                                  "Kann Datenbank OLKEDaten2.bmxd nicht öffnen\n"}));
  model["OLKEDaten5.bmxd/netLogIn"].clear();
  ExpectSameProduct(ReadProduct(), model);
}

TEST_F(ReorgRun, RefusesADataDirectoryItCannotTrust) {
  // A sentinel work file outside the data directory must survive each.
  fs::create_directories(Dir / "outside");
  const fs::path sentinel = Dir / "outside" / "x.net";
  const fs::path sentinelMov = Dir / "outside" / "y.MOV";
  std::ofstream(sentinel) << "keep";
  std::ofstream(sentinelMov) << "keep";
  fs::create_directories(Dir / "nodbs");
  std::ofstream(Dir / "nodbs" / "z.net") << "keep";
  struct Case {
    std::string DataPath;
    const char* Why;
  };
  const Case cases[] = {
      {"", "kein Datenverzeichnis eingetragen"},
      {"   ", "kein Datenverzeichnis eingetragen"},
      {(Dir / "missing").string(), "das Verzeichnis gibt es nicht"},
      {"/", "das ist das Wurzelverzeichnis"},
      {(Dir / "outside").string(), "keine der Datenbanken"},
      {(Dir / "nodbs").string(), "keine der Datenbanken"},
      {sentinel.string(), "kein Verzeichnis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.DataPath);
    MakeSettingsDatabase(c.DataPath);
    ConnectSettings();
    Ui.Shown.clear();
    EXPECT_FALSE(Run(c.DataPath));
    ASSERT_EQ(Ui.Shown.size(), 1u);
    EXPECT_NE(Ui.Shown[0].Text.find(c.Why), std::string::npos) << Ui.Shown[0].Text;
    EXPECT_TRUE(fs::exists(sentinel));
    EXPECT_TRUE(fs::exists(sentinelMov));
    EXPECT_TRUE(fs::exists(Dir / "nodbs" / "z.net"));
    Settings.reset();
    fs::remove(Dir / "prog" / kSettingsDatabaseFile);
  }
}

TEST_F(ReorgRun, DeletesOnlyRegularWorkFilesDirectlyInside) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten2.bmxd", {{"Gamma", 2}}, model);
  fs::create_directories(Dir / "outside");
  std::ofstream(Dir / "outside" / "x.net") << "keep";
  fs::create_directories(Dir / "data" / "sub.net");
  std::ofstream(Dir / "data" / "sub.net" / "inner.net") << "keep";
  fs::create_symlink(Dir / "outside" / "x.net", Dir / "data" / "link.net");
  fs::create_directory_symlink(Dir / "outside", Dir / "data" / "dirlink.mov");
  std::ofstream(Dir / "data" / "stale.Net") << "go";
  std::ofstream(Dir / "data" / "keep.network") << "keep";
  ConnectSettings();
  ASSERT_TRUE(Run(DataDir));
  EXPECT_FALSE(fs::exists(Dir / "data" / "stale.Net"));
  EXPECT_TRUE(fs::exists(Dir / "data" / "keep.network"));
  EXPECT_TRUE(fs::exists(Dir / "data" / "sub.net" / "inner.net"));
  EXPECT_TRUE(fs::is_symlink(Dir / "data" / "link.net"));
  EXPECT_TRUE(fs::is_symlink(Dir / "data" / "dirlink.mov"));
  EXPECT_TRUE(fs::exists(Dir / "outside" / "x.net"));
  ExpectSameProduct(ReadProduct(), model);
}

// A record the repair cannot read fails that table's repair: the table is
// shown as not repaired and keeps what it had; the others are repaired.
TEST_F(ReorgRun, ATableWithAnUnreadableRecordStaysAsItWas) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten2.bmxd", {{"Bad", 30}, {"Good", 30}}, model);
  DamageInnerFile("OLKEDaten2.bmxd", "Bad.mmo", 0);
  // What can still be read of Bad: every key and name.
  auto keysAndNames = [&] {
    std::map<int32_t, std::string> out;
    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("READBAD");
    db.SetLocation((Dir / "data" / "OLKEDaten2.bmxd").string());
    db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    db.Open();
    TBmxTable t(nullptr);
    t.SetDatabaseName("READBAD");
    t.SetTableName("Bad");
    t.Open();
    for (t.First(); !t.Eof(); t.Next()) out[t.FieldByName("Id")->AsInteger()] = t.FieldByName("Name")->AsString();
    return out;
  };
  const std::map<int32_t, std::string> before = keysAndNames();
  ASSERT_EQ(before.size(), 30u);
  ConnectSettings();
  TRunRecord record;
  ASSERT_TRUE(Run(DataDir, &record));
  const auto bad = std::find(record.Status.begin(), record.Status.end(), "Datei <Bad> wird z.Zt. reorganisiert...");
  ASSERT_NE(bad, record.Status.end());
  ASSERT_NE(bad + 1, record.Status.end());
  EXPECT_NE(*(bad + 1), "OK");
  EXPECT_NE(*(bad + 1), "");
  const auto good = std::find(record.Status.begin(), record.Status.end(), "Datei <Good> wird z.Zt. reorganisiert...");
  ASSERT_NE(good, record.Status.end());
  EXPECT_EQ(*(good + 1), "OK");
  EXPECT_EQ(keysAndNames(), before);
  model.erase("OLKEDaten2.bmxd/Bad");
  // Good is read as before; Bad's memos stay unreadable, as they were.
  std::set<std::string> tables;
  ExpectSameProduct(ReadProductExcept("Bad", &tables), model);
  EXPECT_EQ(tables.count("OLKEDaten2.bmxd/Bad"), 1u);
}

// The run in a process of its own, on the same databases.
pid_t StartChild(const std::vector<std::string>& Args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(REORGANISATION_TEST_CHILD));
    for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(REORGANISATION_TEST_CHILD, argv.data());
    _exit(127);
  }
  return pid;
}

int WaitChild(pid_t Pid) {
  int status = 0;
  waitpid(Pid, &status, 0);
  return status;
}

// A run killed with SIGKILL at random moments of its repairs, then run
// again to the end: every record is there. REORG_CRASH_ROUNDS sets the
// number of kills (a few by default).
TEST_F(ReorgRun, AKilledRunLosesNoRecord) {
  const TProductModel model = MakeProduct(60);
  int rounds = 4;
  if (const char* r = std::getenv("REORG_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::mt19937 random(20261216u);
  // How long one whole run takes here, to spread the kills over it.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitChild(StartChild({"run", ProgramDir})), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = StartChild({"run", ProgramDir});
    std::uniform_int_distribution<int64_t> when(0, std::max<int64_t>(1, whole.count()));
    std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
    kill(pid, SIGKILL);
    WaitChild(pid);
  }
  ASSERT_EQ(WaitChild(StartChild({"run", ProgramDir})), 0);
  std::set<std::string> tables;
  ExpectSameProduct(ReadProduct(&tables), model);
  for (const std::string& t : tables) EXPECT_EQ(t.find('~'), std::string::npos) << t;
}

// A running product holds its lock file open: the file survives, and its
// table, which the product has open, is shown as not repaired while the
// others are.
TEST_F(ReorgRun, ALockFileHeldByALiveProcessSurvives) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten6.bmxd", {{"Held", 5}, {"Free", 5}}, model);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    const std::string db = (Dir / "data" / "OLKEDaten6.bmxd").string();
    execl(REORGANISATION_TEST_CHILD, REORGANISATION_TEST_CHILD, "hold", db.c_str(), "Held", nullptr);
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char ready = 0;
  ASSERT_EQ(read(fromChild[0], &ready, 1), 1) << "the child holds the table";
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator(Dir / "data"))
    if (e.path().extension() == ".net") held.push_back(e.path().filename().string());
  ASSERT_FALSE(held.empty()) << "the product's lock file";
  std::ofstream(Dir / "data" / "stale.net") << "go";

  ConnectSettings();
  TRunRecord record;
  EXPECT_TRUE(Run(DataDir, &record));
  for (const std::string& name : held) EXPECT_TRUE(fs::exists(Dir / "data" / name)) << name;
  EXPECT_FALSE(fs::exists(Dir / "data" / "stale.net"));
  // Held failed its exclusive open and said so; Free was repaired.
  const auto held1 = std::find(record.Status.begin(), record.Status.end(), "Datei <Held> wird z.Zt. reorganisiert...");
  ASSERT_NE(held1, record.Status.end());
  ASSERT_NE(held1 + 1, record.Status.end());
  EXPECT_NE(*(held1 + 1), "OK");
  EXPECT_NE(std::find(record.Status.begin(), record.Status.end(), "Datei <Free> wird z.Zt. reorganisiert..."),
            record.Status.end());
  close(toChild[1]);
  EXPECT_EQ(WaitChild(pid), 0);
  close(fromChild[0]);
  ExpectSameProduct(ReadProduct(), model);
}

// Whether a product process started now gets Table of the database Db; it
// lets the table go again at once.
bool ProductGetsTable(const std::string& Db, const std::string& Table, const std::string& Password = "") {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
    ADD_FAILURE() << "no pipe";
    return false;
  }
  std::vector<std::string> args = {REORGANISATION_TEST_CHILD, "hold", Db, Table};
  if (!Password.empty()) args.push_back(Password);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execv(REORGANISATION_TEST_CHILD, argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char ready = 0;
  const bool got = read(fromChild[0], &ready, 1) == 1;
  close(toChild[1]);
  const int status = WaitChild(pid);
  close(fromChild[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (got ? 0 : 1)) << Table << ": status " << status;
  return got;
}

// The run keeps the last table it repaired, "netLogIn" here, to itself until
// its form is clicked: a product started before the click is kept out of it.
// The click empties it and lets go of the whole database, although the run
// lives on: a product started then gets every table.
TEST_F(ReorgRun, AClickOnTheFormLetsTheProductBackIn) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten3.bmxd", {{"Alpha", 3}, {"netLogIn", 4, true}}, model);
  ConnectSettings();
  const std::string db = (Dir / "data" / "OLKEDaten3.bmxd").string();
  TReorgRun run(DataDir, TestSettings());
  ASSERT_TRUE(ListTables("OLKEDaten3.bmxd", run));
  run.ReorganiseTables();
  ASSERT_TRUE(run.tblFile1.Active());
  EXPECT_FALSE(ProductGetsTable(db, "netLogIn", kTestNetLogInPasswordUtf8));

  // Clicked twice: each click empties "netLogIn" and lets go again.
  for (int click = 0; click < 2; ++click) {
    SCOPED_TRACE(click);
    run.FormClick();
    EXPECT_TRUE(ProductGetsTable(db, "netLogIn", kTestNetLogInPasswordUtf8));
    EXPECT_TRUE(ProductGetsTable(db, "Alpha"));
  }
  model["OLKEDaten3.bmxd/netLogIn"].clear();
  ExpectSameProduct(ReadProduct(), model);
}

}  // namespace
}  // namespace reorganisation::testing
