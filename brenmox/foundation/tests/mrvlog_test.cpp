/*
 * Runs a log object against real files in a scratch directory and checks the names, bytes and
 * modes it leaves there. The fixture sets a manual clock and the log's path; a test then sets its
 * options and raises the severity threshold from off, the step that makes a file. The clock stands
 * still unless a test advances it, so expected lines can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "brenmox/foundation/mrvlog.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/tempfiles.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

class LogTest : public ::testing::Test {
protected:
  LogTest() : Clock(36526.0 + 0.5 + 1.5 / 86400.0), Scope(Clock) {  // 2000-01-01 12:00:01.500
    Log.SetFilePath(Dir.Path + "/Eng.log");
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Dir / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order of the members matters: Scope takes Clock, so Clock comes first, and Log comes last
  // so that it is destroyed before the clock and the directory.
  ScratchDir Dir;
  platform::ManualClock Clock;
  platform::ClockScope Scope;
  TMrvLog Log;
};

TEST_F(LogTest, StartingAFileKeepsOnlyTheNewestOfTheSeries) {
  for (const char* name : {"Eng0001.log", "Eng0002.log", "Eng0003.log", "Eng0004.log", "Eng0005.log",
                           "Eng0000.log", "EngABCD.log", "Other0001.log"})
    Dir.Write(name, name);
  // The count includes the file about to be made: 5 is the highest number, so 0006 is started and
  // 0004 and 0005 stay beside it. 0000, ABCD and the other prefix lie outside the series and are
  // left alone.
  Log.SetLogFileCount(3);
  Log.SetSeverityThreshold(0);
  EXPECT_EQ(Log.CurrentFileName(), Dir.Path + "/Eng0006.log");
  EXPECT_EQ(Files(), (std::set<std::string>{"Eng0004.log", "Eng0005.log", "Eng0006.log", "Eng0000.log",
                                            "EngABCD.log", "Other0001.log"}));
}

TEST_F(LogTest, PassingTheLastNumberRenumbersTheSeries) {
  Dir.Write("Eng9998.log", "older");
  Dir.Write("Eng9999.log", "newer");
  // No number follows 9999, so the old files become 0001 and 0002 in their old order and the new
  // one takes 0003.
  Log.SetSeverityThreshold(0);
  EXPECT_EQ(Files(), (std::set<std::string>{"Eng0001.log", "Eng0002.log", "Eng0003.log"}));
  EXPECT_EQ(Read("Eng0001.log"), "older");
  EXPECT_EQ(Read("Eng0002.log"), "newer");
  EXPECT_EQ(Log.CurrentFileName(), Dir.Path + "/Eng0003.log");
}

TEST_F(LogTest, WritesOnlyLinesWithinTheThreshold) {
  Log.SetSeverityThreshold(2);
  Log.Log(3, "Page Manager", "hidden %d", 1);
  Log.Log(2, "Page Manager", "cache %s at %d", "full", 7);
  Log.Log(1, "Page Manager", "%s", "broken");
  Log.Log(0, "Page Manager", "plain");
  // Severity 3 is above the threshold of 2 and leaves no line. Severity 0 gets four blanks in
  // place of a tag, so the dates line up.
  EXPECT_EQ(Read("Eng0001.log"),
            "War 2000-01-01 12:00:01.500 cache full at 7\r\n"
            "ERR 2000-01-01 12:00:01.500 broken\r\n"
            "    2000-01-01 12:00:01.500 plain\r\n");
}

TEST_F(LogTest, CsvLinesCarryDateSeveritySourceAndMessage) {
  Log.Format = TMrvLogFormat::lfCSV;
  Log.SetSeverityThreshold(4);
  Log.LogMessage(4, "Page Manager", "flushed");
  EXPECT_EQ(Read("Eng0001.log"), "01.01.2000 12:00:01;4;Page Manager;flushed\r\n");
}

TEST_F(LogTest, TheLineAfterReachingTheSizeLimitStartsANewFile) {
  Log.SetLogFileSize(100);
  Log.SetSeverityThreshold(0);
  const std::string text(40, 'x');  // each line: 4 + 23 + 1 + 40 + 2 = 70 bytes
  Log.LogMessage(0, "", text);
  // The limit is looked at before a line is written: 70 is below 100, so this line still goes
  // whole into the first file.
  Log.LogMessage(0, "", text);  // 140 bytes: at the limit now
  EXPECT_EQ(Log.CurrentFileName(), Dir.Path + "/Eng0001.log");
  Clock.Advance(1000);
  Log.LogMessage(0, "", "next");
  EXPECT_EQ(Log.CurrentFileName(), Dir.Path + "/Eng0002.log");
  EXPECT_EQ(Read("Eng0001.log").size(), 140u);
  EXPECT_EQ(Read("Eng0002.log"), "    2000-01-01 12:00:02.500 next\r\n");
}

TEST_F(LogTest, EachSwitchOnStartsANewFileAndOffWritesNothing) {
  Log.SetSeverityThreshold(0);
  Log.SetSeverityThreshold(-1);
  Log.LogMessage(0, "", "lost");
  Log.SetSeverityThreshold(1);
  EXPECT_EQ(Log.CurrentFileName(), Dir.Path + "/Eng0002.log");
  // Empty also means that starting a file writes no heading into it.
  EXPECT_EQ(Read("Eng0001.log"), "");
}

TEST_F(LogTest, FilesAreForThisUserOnly) {
  Log.SetSeverityThreshold(0);
  struct stat st {};
  ASSERT_EQ(::stat((Dir / "Eng0001.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TMrvLog fresh;
  EXPECT_EQ(fresh.GetFilePath(), platform::TempDirectory() + "/Log.txt");
  ASSERT_EQ(::stat(platform::TempDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, AFileThatCannotBeMadeRaises) {
  Log.SetFilePath(Dir.Path + "/missing/Eng.log");
  try {
    Log.SetSeverityThreshold(0);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot create log file \"" + Dir.Path + "/missing/Eng0001.log\"");
  }
  // A link planted at the name of the next file is not written through.
  Log.SetFilePath(Dir.Path + "/Eng.log");
  std::filesystem::create_directory(Dir / "elsewhere");
  std::filesystem::create_directory_symlink(Dir / "elsewhere", Dir / "Eng0001.log");
  EXPECT_THROW(Log.SetSeverityThreshold(0), platform::Exception);
}

}  // namespace
}  // namespace brenmox
