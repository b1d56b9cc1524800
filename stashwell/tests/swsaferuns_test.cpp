// Real runs of the built program, unattended and without a display, that go
// wrong: items refused, flushes and writes that fail, archives that hold
// nothing, a second run at once, Ctrl-C and SIGTERM. Whatever happens, the
// last good archive and the user's files stay whole, the messages say what
// happened and the exit code tells a script. Faults come from a small
// library put in with LD_PRELOAD (swfault_preload.c).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Shell(const std::string& cmd) {
  int rc = std::system(("timeout 120 " + cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = char((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

// The names in a folder, without the test's own logs.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "log") out.insert(e.path().filename().string());
  return out;
}

// Every file below a folder with its size and a hash of its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string what = "<dir>";
    if (e.is_regular_file()) {
      const std::string bytes = ReadFile(e.path());
      what = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
    }
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// Holds a lock file the way a running backup or restore does.
struct HeldLock {
  explicit HeldLock(const fs::path& p) : Fd(open(p.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_GE(Fd, 0);
    EXPECT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { close(Fd); }
  int Fd;
};

struct Fault {
  const char* op = nullptr;  // see swfault_preload.c
  std::string path;
  int err = EIO;
};

class SwSafeRuns : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("swsafe-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "bin");
    fs::create_directories(Dir / "log");
    fs::copy_file(STASHWELL_PROGRAM, Dir / "bin" / "stashwell");
    fs::permissions(Dir / "bin" / "stashwell", fs::perms::owner_all);
    Files = Dir / "bin" / "files";
    Zip = Dir / "backup.zip";
    fs::create_directories(Files / "docs");
    Write("readme.txt", "hello world\n");
    Write("docs/notes.txt", Noise(30000, 3));
    Write("docs/more.txt", "more");
    WriteIni("*.txt");
  }
  void TearDown() override { fs::remove_all(Dir); }

  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories((Files / rel).parent_path());
    std::ofstream(Files / rel, std::ios::binary) << data;
  }
  void WriteIni(const std::string& masks) {
    std::ofstream ini(Dir / "bin" / "SW.INI");
    ini << "[Options]\nProgramTitle=Example \nFilesToBackup=" << masks << "\nRecurseSubDirs=1\n"
        << "BackupLocation=" << Zip.string() << "\nBaseDirectory=files\n"
        << "Automate=1\nPopupErrorsWhileAutomated=1\n"
        << "[LanguageSupport]\nBackup=Backup\nRestore=Restore\n";
  }
  std::vector<std::string> Command(const std::string& args, const Fault& fault) const {
    std::vector<std::string> cmd = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    if (fault.op) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      cmd.push_back("LD_PRELOAD=" STASHWELL_FAULT_PRELOAD);
      // The sanitiser's runtime wants to come first; the fault library only
      // passes calls on, so the order does not matter here.
      cmd.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
      cmd.push_back(std::string("SWFAULT_OP=") + fault.op);
      cmd.push_back("SWFAULT_PATH=" + fault.path);
      cmd.push_back("SWFAULT_ERRNO=" + std::to_string(fault.err));
    }
    cmd.push_back((Dir / "bin" / "stashwell").string());
    if (!args.empty()) cmd.push_back(args);
    return cmd;
  }
  // Starts the program; standard output and error go to log/out, log/err.
  pid_t Start(const std::string& args = "", const Fault& fault = {}) {
    std::vector<std::string> cmd = Command(args, fault);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (Dir / "log" / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (Dir / "log" / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // Waits (bounded) for the program; its exit code, 128 + a signal that
  // ended it, or -1 when it had to be killed.
  static int Wait(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::string& args = "", const Fault& fault = {}) { return Wait(Start(args, fault)); }
  // What the program wrote to standard error.
  std::string Said() const { return ReadFile(Dir / "log" / "err"); }
  // Files the program leaves only while it runs: temporary archives and
  // restored files, and lock files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(Dir)) {
      const std::string n = e.path().filename().string();
      if ((n.rfind("swr", 0) == 0 || n.rfind("swo", 0) == 0 || n.rfind("swx", 0) == 0) && e.path().extension() == ".tmp")
        out.push_back(e.path().string());
      if (e.path().extension() == ".lock") out.push_back(e.path().string());
    }
    return out;
  }
  bool Tested(const fs::path& zip) const { return Shell("unzip -tq '" + zip.string() + "'") == 0; }

  fs::path Dir, Files, Zip;
  static inline int Counter = 0;
};

// A 100 MiB archive used to become a 122-byte one holding only what a run
// that refused a file could store, and a failed flush of the new archive
// was ignored. The previous archive is kept byte for byte unless the run
// stored every item; what an incomplete run saved is kept beside it.
TEST_F(SwSafeRuns, ABackupThatCannotStoreEveryItemKeepsThePreviousArchive) {
  ASSERT_EQ(Run(), 0);
  const std::string old = ReadFile(Zip);
  ASSERT_TRUE(Tested(Zip));
  const fs::path incomplete = Dir / "backup.incomplete.zip";
  const std::string kept = "the previous archive \"" + Zip.string() + "\" is kept as it was";
  struct Case {
    const char* what;
    std::function<void()> setup;
    Fault fault;
    std::string says;
    bool savedBeside;  // an incomplete archive is left beside the old one
  } cases[] = {
      {"a file of 4 GiB",
       [&] {
         std::ofstream(Files / "big.txt").close();
         fs::resize_file(Files / "big.txt", uint64_t(1) << 32);
       },
       {}, "stashwell: Backup incomplete: 1 item(s) not backed up; " + kept + ", and what this run saved is in \"" +
               incomplete.string() + "\"",
       true},
      {"a link to nothing", [&] { fs::create_symlink(Files / "gone.txt", Files / "dangling.txt"); }, {},
       "stashwell: not backed up: " + (Files / "dangling.txt").string() + ": Cannot open file", true},
      {"the new archive's flush fails", nullptr, {"fsync-file", "/swr", EIO},
       "Cannot write \"" + Zip.string() + "\": its data did not reach the disk: Input/output error", false},
      {"the folder's flush fails", nullptr, {"fsync-dir", Dir.string(), EIO},
       "Cannot write \"" + Zip.string() + "\": its folder did not reach the disk: Input/output error; "
       "the previous archive is kept as it was", false},
      {"the disk is full", nullptr, {"write", "/swr", ENOSPC},
       "Cannot write \"" + Zip.string() + "\": No space left on device", false},
      {"no file matches", [&] { WriteIni("*.none"); }, {},
       "Nothing was backed up into \"" + Zip.string() + "\": no file matches the masks to back up; "
       "the previous archive is kept as it was", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup();
    // Something new to save, so that a replaced archive would show.
    Write("new.txt", c.what);
    EXPECT_EQ(Run("", c.fault), 1);
    EXPECT_NE(Said().find(c.says), std::string::npos) << Said();
    EXPECT_EQ(ReadFile(Zip), old);
    EXPECT_EQ(fs::exists(incomplete), c.savedBeside);
    if (c.savedBeside) {
      EXPECT_TRUE(Tested(incomplete));
      EXPECT_EQ(Shell("unzip -l '" + incomplete.string() + "' new.txt"), 0);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (c.savedBeside) fs::copy_file(incomplete, Dir / "log" / "incomplete.zip", fs::copy_options::overwrite_existing);
    fs::remove(incomplete);
    fs::remove(Files / "big.txt");
    fs::remove(Files / "dangling.txt");
    WriteIni("*.txt");
  }
  // Put right, the next run replaces the archive, and what an earlier run
  // left beside it goes.
  fs::copy_file(Dir / "log" / "incomplete.zip", incomplete);
  ASSERT_EQ(Run(), 0) << Said();
  EXPECT_NE(ReadFile(Zip), old);
  EXPECT_TRUE(Tested(Zip));
  EXPECT_EQ(Names(Dir), (std::set<std::string>{"backup.zip", "bin"}));
}

// Restoring a valid ZIP of no entries (22 bytes, what such a failed run
// could leave) asked for "the last disk in the spanned disk set", ended
// with 0 and moved the user's folder aside, leaving it empty. An archive
// that cannot be read through to its directory is refused the same way,
// before anything in the folder moves.
TEST_F(SwSafeRuns, RestoreRefusesAnArchiveItCannotUseBeforeTouchingTheFolder) {
  ASSERT_EQ(Run(), 0);
  const std::string good = ReadFile(Zip);
  const auto before = Tree(Files);
  const std::string from = "stashwell: Cannot restore from \"" + Zip.string() + "\": ";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"no entries, by Python's zipfile",
       [&] { ASSERT_EQ(Shell("python3 -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1],'w').close()\" " + Zip.string()), 0); },
       from + "the archive holds no entries; nothing was changed\n"},
      {"no bytes", [&] { std::ofstream(Zip).close(); },
       from + "Invalid file - not a PKZip file; nothing was changed\n"},
      {"cut inside its directory", [&] { std::ofstream(Zip, std::ios::binary) << good.substr(0, good.size() - 40); },
       from + "Invalid file - not a PKZip file; nothing was changed\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(Run("R"), 1);
    EXPECT_EQ(Said(), c.says);
    EXPECT_EQ(Tree(Files), before);
    EXPECT_EQ(Names(Dir / "bin"), (std::set<std::string>{"SW.INI", "files", "stashwell"}));
  }
}

// Two restores into one folder at once used to run side by side. A run
// holds a lock file beside the archive (backup) or the folder (restore);
// a second run says so and does nothing.
TEST_F(SwSafeRuns, ASecondRunOnTheSameArchiveOrFolderDoesNothing) {
  ASSERT_EQ(Run(), 0);
  const std::string old = ReadFile(Zip);
  const auto before = Tree(Files);
  Write("new.txt", "new");
  struct Case {
    const char* what;
    fs::path lock;
    const char* args;
    std::string says;
  } cases[] = {
      {"backup", Zip.string() + ".lock", "",
       "stashwell: Cannot back up into \"" + Zip.string() + "\": Another run is using it (lock file \"" + Zip.string() +
           ".lock\")\n"},
      {"restore", Files.string() + ".lock", "R",
       "stashwell: Cannot restore into \"" + Files.string() + "\": Another run is using it (lock file \"" +
           Files.string() + ".lock\")\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      HeldLock held(c.lock);
      EXPECT_EQ(Run(c.args), 1);
      EXPECT_EQ(Said(), c.says);
      EXPECT_EQ(ReadFile(Zip), old);
      EXPECT_EQ(ReadFile(Files / "new.txt"), "new");
      EXPECT_FALSE(fs::exists(Dir / "bin" / "files.001"));
    }
    fs::remove(c.lock);
  }
  // Free again (a lock file a killed run left holds no lock): the runs go.
  std::ofstream(Files.string() + ".lock").close();
  EXPECT_EQ(Run("R"), 0) << Said();
  EXPECT_EQ(Tree(Files), before);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A restore onto a full disk said "Stream write error". Each file is named
// with the system's reason, no temporary file stays, and the folder keeps
// the mark of an unfinished restore.
TEST_F(SwSafeRuns, RestoreOntoAFullDiskNamesEachFileAndTheReason) {
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Run("R", {"write", "/bin/files/", ENOSPC}), 1);
  const std::string said = Said();
  for (const char* name : {"readme.txt", "docs/notes.txt", "docs/more.txt"})
    EXPECT_NE(said.find(std::string("stashwell: not restored: ") + name + ": Cannot write \"" + (Files / name).string() +
                        "\": No space left on device\n"),
              std::string::npos)
        << said;
  EXPECT_TRUE(fs::exists(Files / "stashwell-restore-incomplete.txt"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Ctrl-C during a backup left "swr….tmp" beside the archive for ever, and
// during a restore "swx….tmp" in the user's folder and a half-restored
// folder that nothing marked. A signal stops the run at its next item: its
// temporary files go, the previous archive stays, a stopped restore leaves
// its mark, and the exit code is the shell's 128 + the signal.
TEST_F(SwSafeRuns, SignalsStopTheRunAndLeaveEverythingWhole) {
  // Enough to take a while: many small files and one large one.
  for (int i = 0; i < 1500; ++i) Write("many/f" + std::to_string(i) + ".txt", Noise(200 + size_t(i), uint32_t(i)));
  Write("large.txt", Noise(24u << 20, 7));
  ASSERT_EQ(Run(), 0);
  const std::string old = ReadFile(Zip);
  Write("new.txt", "new");
  const auto tree = Tree(Files);
  auto waitFor = [](const std::function<bool()>& seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return seen();
  };
  auto tempBesideArchive = [&] {
    for (auto& e : fs::directory_iterator(Dir))
      if (e.path().filename().string().rfind("swr", 0) == 0) return true;
    return false;
  };
  const fs::path marker = Files / "stashwell-restore-incomplete.txt";
  auto RestoredFiles = [&](const fs::path& skip) {
    std::error_code ec;
    int n = 0;
    for (fs::recursive_directory_iterator it(Files, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && it->path() != skip) ++n;
    return n;
  };
  struct Case {
    const char* what;
    int sig;
    const char* args;
    std::function<bool()> running;  // the run is under way
    std::string says;
  } cases[] = {
      {"SIGINT, backup", SIGINT, "", tempBesideArchive,
       "stashwell: stopped by SIGINT: the previous archive \"" + Zip.string() + "\" is kept as it was\n"},
      {"SIGTERM, backup", SIGTERM, "", tempBesideArchive,
       "stashwell: stopped by SIGTERM: the previous archive \"" + Zip.string() + "\" is kept as it was\n"},
      // A file being written when the signal comes is taken away again, so
      // the run is known to have restored something only once a second
      // file has appeared after the first.
      {"SIGINT, restore", SIGINT, "R", [&] { return fs::exists(marker) && RestoredFiles(marker) >= 2; },
       "stashwell: stopped by SIGINT: the restore into \"" + Files.string() + "\" is incomplete (marked by \"" +
           marker.string() + "\"); the folder as it was is \"" + Files.string() + ".001\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = Start(c.args);
    ASSERT_TRUE(waitFor(c.running));
    kill(pid, c.sig);
    EXPECT_EQ(Wait(pid), 128 + c.sig);
    EXPECT_EQ(Said(), c.says);
    EXPECT_EQ(ReadFile(Zip), old);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (c.args[0] == 'R') {
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(Tree(Files.string() + ".001"), tree);
      fs::remove_all(Files);
      fs::rename(Files.string() + ".001", Files);
    }
  }
}

// SIGINT at points spread over whole runs (bounded; SW_SIGNAL_RUNS asks for
// more by hand): the old archive is byte-identical or the new one complete
// and tested clean, and a restore either finished or left its mark; no
// temporary file ever stays.
TEST_F(SwSafeRuns, SigintAtAnyPointLeavesTheOldArchiveOrACompleteNewOne) {
  for (int i = 0; i < 300; ++i) Write("many/f" + std::to_string(i) + ".txt", Noise(300 + size_t(i), uint32_t(i)));
  Write("large.txt", Noise(6u << 20, 9));
  ASSERT_EQ(Run(), 0);
  std::string old = ReadFile(Zip);
  Write("new.txt", "new");
  const char* knob = std::getenv("SW_SIGNAL_RUNS");
  const int runs = knob ? std::atoi(knob) : 6;
  uint32_t seed = 12345;
  for (int i = 0; i < runs; ++i) {
    const int delay = int((seed = seed * 1103515245u + 12345u) >> 16) % 2500;
    SCOPED_TRACE("SIGINT after " + std::to_string(delay) + " ms");
    const bool restore = i % 2 == 1;
    const pid_t pid = Start(restore ? "R" : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(pid, SIGINT);
    const int rc = Wait(pid);
    EXPECT_TRUE(rc == 0 || rc == 130) << rc << Said();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (!restore) {
      const std::string now = ReadFile(Zip);
      EXPECT_TRUE(now == old || (rc == 0 && Tested(Zip) && Shell("unzip -l '" + Zip.string() + "' new.txt") == 0));
      old = now;
      continue;
    }
    EXPECT_EQ(ReadFile(Zip), old);
    const bool marked = fs::exists(Files / "stashwell-restore-incomplete.txt");
    EXPECT_EQ(marked, rc == 130 && Said().find("incomplete") != std::string::npos) << Said();
    // Back to the folder as it was for the next run.
    if (fs::exists(Files.string() + ".001")) {
      fs::remove_all(Files);
      fs::rename(Files.string() + ".001", Files);
    }
  }
}

}  // namespace

namespace {

// What a backup keeps and a restore gives back, checked against Info-ZIP:
// empty folders (they used to be dropped both ways, also from archives of
// zip -r), a name that is not UTF-8 (it came back as "badÿname.txt"), and
// files matched by several masks (each overlap was reported as "duplicates
// stored name" and the run ended with 1).
TEST_F(SwSafeRuns, FoldersOddNamesAndOverlappingMasksComeBackAsTheyWere) {
  fs::create_directories(Files / "empty" / "inner");
  fs::create_directories(Files / "docs" / "nothing here");
  Write("bad\xffname.txt", "raw bytes");
  WriteIni("*.txt;*.*;readme.txt");
  const auto before = Tree(Files);
  ASSERT_EQ(Run(), 0) << Said();
  EXPECT_EQ(Said(), "");
  EXPECT_TRUE(Tested(Zip));
  // The odd name is stored as its bytes, as Info-ZIP stores it on Linux.
  std::ofstream(Dir / "log" / "names.sh") << "unzip -Z1 '" << Zip.string() << "' | grep -c '^bad\xff" << "name.txt$'";
  EXPECT_EQ(Shell("sh '" + (Dir / "log" / "names.sh").string() + "'"), 0);
  for (const char* dir : {"empty/inner/", "docs/nothing here/"})
    EXPECT_EQ(Shell("unzip -l '" + Zip.string() + "' '" + dir + "'"), 0) << dir;
  EXPECT_EQ(Shell("unzip -l '" + Zip.string() + "' 'empty/'"), 11) << "a folder with a folder in it needs no entry";
  ASSERT_EQ(Run("R"), 0) << Said();
  EXPECT_EQ(Tree(Files), before);
  EXPECT_EQ(Tree(Files.string() + ".001"), before);
}

// Archives other programs write: zip -r stores its folders as entries of
// their own; Python's zipfile with force_zip64 and zip -fz give entries
// Zip64 fields, which used to be refused with "newer version required".
TEST_F(SwSafeRuns, RestoresFoldersOfOtherToolsAndNamesEntriesItCannotRead) {
  fs::create_directories(Dir / "src" / "empty" / "deeper");
  fs::create_directories(Dir / "src" / "full");
  std::ofstream(Dir / "src" / "full" / "f.txt") << "f";
  std::ofstream(Dir / "log" / "z64.py")
      << "import zipfile,sys\n"
         "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
         "  with z.open('big.txt','w',force_zip64=True) as f: f.write(b'hello')\n"
         "  z.writestr('ok.txt','ok')\n";
  const std::string zip = Zip.string();
  struct Case {
    const char* what;
    std::string make;
    int code;
    std::vector<std::string> dirs;  // folders the restore makes
    std::string says;
  } cases[] = {
      {"zip -r with empty folders", "cd '" + (Dir / "src").string() + "' && zip -qr '" + zip + "' .", 0,
       {"empty", "empty/deeper", "full"}, ""},
      {"Python's zipfile, force_zip64", "python3 '" + (Dir / "log" / "z64.py").string() + "' '" + zip + "'", 1, {},
       "stashwell: not restored: big.txt: Cannot extract file - the entry uses Zip64 extensions, which this program "
       "does not read\n"},
      {"zip -fz", "cd '" + (Dir / "src").string() + "' && zip -q -fz '" + zip + "' full/f.txt", 1, {},
       "stashwell: not restored: full/f.txt: Cannot extract file - the entry uses Zip64 extensions, which this "
       "program does not read\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Zip);
    ASSERT_EQ(Shell("sh -c \"" + c.make + "\""), 0);
    EXPECT_EQ(Run("R"), c.code);
    EXPECT_EQ(Said(), c.says);
    for (auto& d : c.dirs) EXPECT_TRUE(fs::is_directory(Files / d)) << d;
    EXPECT_EQ(fs::exists(Files / "stashwell-restore-incomplete.txt"), c.code == 1);
    fs::remove_all(Files);
    fs::rename(Files.string() + ".001", Files);
  }
  EXPECT_EQ(ReadFile(Files / "readme.txt"), "hello world\n");
}

// A file that grows while it is read was stored without a word (and read
// on for as long as it grew). It is stored as it was when opened, named in
// a warning, and the run ends with 3, "done with warnings".
TEST_F(SwSafeRuns, AFileChangedWhileReadIsNamedInAWarning) {
  Write("log.txt", Noise(16u << 20, 5));
  const pid_t pid = Start();
  std::atomic<bool> done = false;
  std::thread writer([&] {
    std::ofstream grow(Files / "log.txt", std::ios::binary | std::ios::app);
    while (!done) {
      grow << std::string(4096, 'g') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int rc = Wait(pid);
  done = true;
  writer.join();
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(Said().rfind("stashwell: warning: " + (Files / "log.txt").string() + ": its size changed while it was read (",
                         0),
            0u)
      << Said();
  EXPECT_TRUE(Tested(Zip));
}

}  // namespace

namespace {

// SW.INI was read in the Windows code page only: a UTF-8 file whose
// BackupLocation held "ü" gave a garbled path. It is read as UTF-8 when it
// is valid UTF-8, else as before; a path the code page cannot spell (CJK)
// names its own file.
TEST_F(SwSafeRuns, TheSettingsFileIsReadAsUtf8WhenItIsValidUtf8) {
  const std::string zipUtf8 = (Dir / "b\xc3\xa4" "ckup.zip").string();
  fs::rename(Files, Dir / "bin" / "f\xc3\xbcles");
  struct Case {
    const char* what;
    std::string prefix;      // written before the file
    std::string location;    // BackupLocation's bytes
    std::string base;        // BaseDirectory's bytes
    int code;
    std::string says;
  } cases[] = {
      {"UTF-8", "", zipUtf8, "f\xc3\xbcles", 0, ""},
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbf", zipUtf8, "f\xc3\xbcles", 0, ""},
      {"Windows-1252", "", (Dir / "b\xe4" "ckup.zip").string(), "f\xfcles", 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(zipUtf8);
    std::ofstream(Dir / "bin" / "SW.INI", std::ios::binary)
        << c.prefix << "[Options]\nProgramTitle=Example \nFilesToBackup=*.txt\nRecurseSubDirs=1\nBackupLocation="
        << c.location << "\nBaseDirectory=" << c.base << "\nAutomate=1\n";
    EXPECT_EQ(Run(), c.code);
    EXPECT_EQ(Said(), c.says);
    EXPECT_EQ(fs::exists(zipUtf8), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(Shell("unzip -l '" + zipUtf8 + "' docs/notes.txt"), 0);
    }
    EXPECT_EQ(Names(Dir), (std::set<std::string>{"bin", c.code == 0 ? "b\xc3\xa4" "ckup.zip" : "bin"}));
  }
}

}  // namespace

namespace {

// Folders and archives whose names the Windows code page cannot spell (CJK,
// Greek, Cyrillic) were refused; names in the tree went into the archive in
// UTF-8 under flag bit 11 but as made by a DOS host, which Info-ZIP's unzip
// reads in the DOS code page whatever the flag says. Now every such path
// works as any other, and what the archive holds comes back byte for byte
// through this program, Info-ZIP and Python's zipfile alike.
TEST_F(SwSafeRuns, PathsBeyondTheCodePageAreBackedUpAndRestoredByteForByte) {
  const std::string baseName = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac";
  const std::string data = "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf", memo = "\xe3\x83\xa1\xe3\x83\xa2.txt";
  const std::string greek = "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac \xe2\x82\xac.txt";
  const std::string empty = "\xe7\xa9\xba";
  const fs::path base = Dir / "bin" / baseName;
  const fs::path zip = Dir / "\xe3\x83\x90\xe3\x83\x83\xe3\x82\xaf" / "\xd0\xb0\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2.zip";
  fs::create_directories(zip.parent_path());
  fs::rename(Files, base);
  fs::create_directories(base / data);
  fs::create_directories(base / empty);
  std::ofstream(base / data / memo) << "memo\n";
  std::ofstream(base / greek) << Noise(5000, 9);
  std::ofstream(base / "B\xc3\xbcro.txt") << "office";
  auto writeIni = [&](const fs::path& location) {
    std::ofstream(Dir / "bin" / "SW.INI")
        << "[Options]\nProgramTitle=Example \nFilesToBackup=*.*;" << data << "\\" << memo << "\nRecurseSubDirs=1\n"
        << "BackupLocation=" << location.string() << "\nBaseDirectory=" << baseName
        << "\nAutomate=1\n[LanguageSupport]\nBackup=Backup\nRestore=Restore\n";
  };
  writeIni(zip);
  const auto before = Tree(base);
  ASSERT_EQ(Run(), 0) << Said();
  EXPECT_EQ(Said(), "");
  // Python: every name exactly, flag bit 11 on those the DOS code page
  // lacks, each stored once although two masks match it, and sound data.
  std::ofstream(Dir / "log" / "names.py")
      << "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
         "got=sorted((i.filename,bool(i.flag_bits&0x800)) for i in z.infolist())\n"
         "want=sorted([('B\\u00fcro.txt',False),('"
      << data << "/" << memo << "',True),('" << greek << "',True),('" << empty << "/',True),"
      << "('docs/more.txt',False),('docs/notes.txt',False),('readme.txt',False)])\n"
      << "sys.exit(0 if got==want else print(got) or 1)\n";
  EXPECT_EQ(std::system(("python3 '" + (Dir / "log" / "names.py").string() + "' '" + zip.string() + "'").c_str()), 0);
  // Info-ZIP: the same tree (a name in the DOS code page it turns into
  // Latin-1 bytes on Linux, as it always has).
  EXPECT_TRUE(Tested(zip));
  ASSERT_EQ(Shell("env LC_ALL=C.UTF-8 unzip -q '" + zip.string() + "' -d '" + (Dir / "infozip").string() + "'"), 0);
  auto withoutLatin = [](std::map<std::string, std::string> t) {
    t.erase("B\xc3\xbcro.txt");
    t.erase("B\xfcro.txt");
    return t;
  };
  EXPECT_EQ(withoutLatin(Tree(Dir / "infozip")), withoutLatin(before));
  // Restore: the folder is moved aside under its own name and made anew.
  ASSERT_EQ(Run("R"), 0) << Said();
  EXPECT_EQ(Said(), "");
  EXPECT_EQ(Tree(base), before);
  EXPECT_EQ(Tree(base.string() + ".001"), before);
  // Archives of Info-ZIP and of Python restore into it the same.
  std::ofstream(Dir / "log" / "make.py")
      << "import os,zipfile,sys\nos.chdir(sys.argv[1])\nwith zipfile.ZipFile(sys.argv[2],'w') as z:\n"
         "  for d,ds,fs in os.walk('.'):\n"
         "    for n in ds: z.write(os.path.join(d,n)[2:])\n"
         "    for n in fs: z.write(os.path.join(d,n)[2:])\n";
  const std::string src = base.string() + ".001";
  for (const std::string& make :
       {"cd '" + src + "' && env LC_ALL=C.UTF-8 zip -qr '" + zip.string() + "' .",
        "python3 '" + (Dir / "log" / "make.py").string() + "' '" + src + "' '" + zip.string() + "'"}) {
    SCOPED_TRACE(make);
    fs::remove(zip);
    fs::remove_all(base);
    ASSERT_EQ(Shell("sh -c \"" + make + "\""), 0);
    ASSERT_EQ(Run("R"), 0) << Said();
    EXPECT_EQ(Tree(base), before);
  }
  // Messages name such a path as it is, in UTF-8.
  const fs::path nowhere = Dir / "\xe5\xad\x98\xe5\x9c\xa8" / "x.zip";
  writeIni(nowhere);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Said().rfind("stashwell: Cannot back up into \"" + nowhere.string() + "\": Cannot make the lock file \"" +
                             nowhere.string() + ".lock\": No such file or directory",
                         0),
            0u)
      << Said();
}

}  // namespace

namespace {

// kill -9 during a backup left "swr….tmp" beside the archive for good, and
// during a restore "swx….tmp" in the user's folder. The run lists each such
// file in its lock file before making it; the next run, holding the lock
// the dead one held, removes what is listed and still there, and nothing
// else: not a file of the user's that the list names, nor one that only
// looks like ours.
TEST_F(SwSafeRuns, TheNextRunRemovesTheTemporaryFilesOfARunKilledOutright) {
  Write("large.txt", Noise(3u << 20, 11));
  ASSERT_EQ(Run(), 0);
  const std::string old = ReadFile(Zip);
  const auto tree = Tree(Files);
  // Restored over the files that are there, so that each goes beside its
  // target first.
  std::ofstream(Dir / "bin" / "SW.INI", std::ios::app) << "[Options]\nRenameBeforeRestore=0\n";
  // A user's file and folder with our kind of name.
  const fs::path mine = Dir / "swr0123456789abcdef.tmp", folder = Dir / "swx00000000000000ff.tmp";
  std::ofstream(mine) << "mine";
  fs::create_directories(folder);
  auto left = [&](const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& p : Leftovers())
      if (p.find(kind) != std::string::npos && p != mine.string() && p != folder.string()) out.push_back(p);
    return out;
  };
  struct Case {
    const char* what;
    const char* args;
    const char* writing;  // the temporary file the run is killed writing
    fs::path lock;
  } cases[] = {
      {"backup", "", "/swr", Dir / "backup.zip.lock"},
      {"restore over the files", "R", "/swx", Files.string() + ".lock"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The run stops itself at its first write to the temporary file and is
    // killed there: no timing involved.
    const pid_t pid = Start(c.args, Fault{"stop-write", c.writing});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::vector<std::string> killed = left(c.writing);
    ASSERT_EQ(killed.size(), 1u);
    // Lines no run of ours writes: a user's file, and a folder by our kind
    // of name.
    std::ofstream(c.lock, std::ios::app) << (Files / "readme.txt").string() << "\n" << folder.string() << "\n";
    ASSERT_EQ(Run(c.args), 0) << Said();
    EXPECT_EQ(Said(), "stashwell: removed \"" + killed[0] + "\", left by an earlier run that was stopped\n");
    EXPECT_EQ(left(""), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(ReadFile(mine), "mine");
    EXPECT_EQ(Tree(Files), tree);
    EXPECT_EQ(ReadFile(Zip), old);
  }
}

}  // namespace
