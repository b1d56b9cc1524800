#include "brenmox/foundation/bmxservices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/tempfiles.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

// Where the build put the test language drivers ("BmxLDr60.<name>").
const std::string kDriverDir = TESS_LANGDRIVER_DIR;

// Binary mode keeps the CR LF line ends as they are. A file that cannot be opened reads as an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A solver that records what the services hand it.
class RecordingSolver : public TBmxCoreSolver {
public:
  // Copies the text, because a view need not outlive the call. The value stays until the next call
  // replaces it.
  void SetErrorDetail(std::u16string_view detail) override { Detail.assign(detail); }
  void SetSysError(int16_t number, std::string_view text) override {
    SysErrorNumber = number;
    SysErrorText.assign(text);
  }
  std::u16string Detail;
  int16_t SysErrorNumber = 0;
  std::string SysErrorText;
};

// --- Relation slot sets and vectors ---------------------------------------------

TBmxRltnIdxSet SetOf(std::initializer_list<int32_t> slots) {
  // Goes through IncludeRltnIdx, so slots outside 0 to 255 are dropped silently.
  TBmxRltnIdxSet set;
  for (int32_t slot : slots) IncludeRltnIdx(set, slot);
  return set;
}

TEST(RltnIdxSets, TheOnlyMemberIsFoundAmongSlotsOneTo254) {
  EXPECT_EQ(GetRltnIdxFromRltnIdxSet(SetOf({3})), 3);
  // 0 stands for "no single member": two members, none, or only slot 0 or 255, which a set can
  // hold but this search passes over.
  EXPECT_EQ(GetRltnIdxFromRltnIdxSet(SetOf({3, 7})), 0);
  EXPECT_EQ(GetRltnIdxFromRltnIdxSet(SetOf({0})), 0);
  EXPECT_EQ(GetRltnIdxFromRltnIdxSet(SetOf({255})), 0);
  EXPECT_EQ(GetRltnIdxFromRltnIdxSet(SetOf({})), 0);
}

TEST(RltnIdxSets, SlotsOutsideTheSetRangeAreIgnoredOrAbsent) {
  TBmxRltnIdxSet set = SetOf({-1, 256, 70000, 5});
  EXPECT_EQ(set, SetOf({5}));
  EXPECT_FALSE(InSetRltnIdx(set, -1));
  // The full set covers slots 1 to 254 and leaves out both ends.
  EXPECT_FALSE(InSetRltnIdx(MakeAllRltnIdxSet(), 0));
  EXPECT_FALSE(InSetRltnIdx(MakeAllRltnIdxSet(), 255));
  EXPECT_TRUE(InSetRltnIdx(MakeAllRltnIdxSet(), 254));
  ExcludeRltnIdx(set, -5);
  EXPECT_EQ(set, SetOf({5}));

  // The complement, in contrast, is taken over all 256 slots: 256 less the three given makes 253.
  const TBmxRltnIdxSet complement = RltnIdxSetComplement(SetOf({0, 1, 255}));
  EXPECT_EQ(complement.count(), 253u);
  EXPECT_FALSE(InSetRltnIdx(complement, 0));
  EXPECT_FALSE(InSetRltnIdx(complement, 1));
  // The first set must lie within the second; the order of the arguments matters.
  EXPECT_TRUE(SubSetRltnIdx(SetOf({2, 3}), UnionRltnIdxSet(SetOf({2}), SetOf({3, 9}))));
  EXPECT_FALSE(SubSetRltnIdx(SetOf({2, 4}), SetOf({2, 3})));
  TBmxRltnIdxSet work = SetOf({1, 2, 3});
  ExcludeRltnIdxSet(work, SetOf({2}));
  IncludeRltnIdxSet(work, SetOf({9}));
  EXPECT_EQ(work, SetOf({1, 3, 9}));
  EXPECT_TRUE(IsEmptyRltnIdxSet(MakeEmptyRltnIdxSet()));
  EXPECT_EQ(IncludeRltnIdxFunc(SetOf({}), 8), MakeRltnIdxSetFromIdx(8));
}

TEST(RltnIdxVectors, AreWrittenInOrderWithAnEndMarkUnlessFull) {
  TBmxRltnIdxVector vector;
  // A filler that is no expected result shows which items were really written.
  vector.fill(77);
  // Slots 0 and 255 are not written, so the vector begins 2, 9, -1 and the filler remains after
  // that.
  MakeRltnIdxVectorFromSet(SetOf({9, 2, 0, 255}), vector);
  EXPECT_EQ(vector[0], 2);
  EXPECT_EQ(vector[1], 9);
  EXPECT_EQ(vector[2], -1);
  EXPECT_EQ(InRltnIdxVector(vector, 9), 1);
  EXPECT_EQ(InRltnIdxVector(vector, 77), -1);  // behind the end mark

  // All 254 slots fill the vector exactly and leave no room for -1. A reader must therefore stop
  // at the end of the vector as well as at the mark.
  MakeRltnIdxVectorFromSet(MakeAllRltnIdxSet(), vector);
  for (std::size_t i = 0; i < vector.size(); ++i) ASSERT_EQ(vector[i], int16_t(i + 1));
  EXPECT_EQ(InRltnIdxVector(vector, 254), 253);
}

// Returns the slot itself, not its position, and 0 if no item is in the set. Unlike
// InRltnIdxVector it does not stop at -1, so the 9 behind the mark is found.
TEST(RltnIdxVectors, FindFirstLooksBeyondTheEndMark) {
  TBmxRltnIdxVector vector;
  vector.fill(0);
  vector[0] = 4;
  vector[1] = -1;
  vector[2] = 9;
  EXPECT_EQ(FindFirstRltnIdx(vector, SetOf({9})), 9);
  EXPECT_EQ(FindFirstRltnIdx(vector, SetOf({4, 9})), 4);
  EXPECT_EQ(FindFirstRltnIdx(vector, SetOf({5})), 0);
}

TEST(IndexVectors, AssigningClearsTheLongFormAndCopiesTenItems) {
  TIndexVector shortForm;
  for (std::size_t i = 0; i < shortForm.size(); ++i) shortForm[i] = {uint16_t(i + 1), uint16_t(i * 2), uint8_t(i)};
  TLongIndexVector longForm;
  // Filled with nonzero items first, so anything left uncleared beyond the tenth would show.
  longForm.fill({7, 7, 7});
  AssignIndexVector(longForm, shortForm);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(longForm[i], shortForm[i]);
  for (std::size_t i = 10; i < longForm.size(); ++i) ASSERT_EQ(longForm[i], TIndexVectorItem{});
  ClearIndexVector(shortForm);
  EXPECT_EQ(shortForm, EmptyIndexVector);
}

// Each item takes two bytes, two bytes and one byte, low byte first: 0x8203 is stored as 03 82.
// Ten items make the 50 bytes of the short form.
TEST(IndexVectors, StoredFormIsFiveLittleEndianBytesPerItem) {
  TIndexVector vector{};
  vector[0] = {0x8203, 0x0115, 18};
  vector[1] = {2, 4, 2};
  uint8_t bytes[50];
  IndexVectorToBytes(vector, bytes);
  const uint8_t expected[10] = {0x03, 0x82, 0x15, 0x01, 18, 2, 0, 4, 0, 2};
  EXPECT_TRUE(std::equal(expected, expected + 10, bytes));
  TIndexVector back{};
  IndexVectorFromBytes(bytes, back);
  EXPECT_EQ(back, vector);
}

TEST(IndexVectors, AnExpressionTextLiesInTheBytesFromOffsetTen) {
  TLongIndexVector vector{};
  vector[0] = {0xFFFF, 256, 1};
  // The text starts at byte 10, which is where the third item begins, so items 0 and 1 keep their
  // values. Byte 10 holds the length 11, and the characters follow in bytes 11 to 21.
  SetIndexVectorText(vector, "Upper(Name)");
  EXPECT_EQ(vector[0], (TIndexVectorItem{0xFFFF, 256, 1}));
  EXPECT_EQ(GetIndexVectorText(vector), "Upper(Name)");
  std::vector<uint8_t> bytes(256 * 5);
  IndexVectorToBytes(vector, bytes.data());
  EXPECT_EQ(bytes[10], 11);
  EXPECT_EQ(std::string(bytes.begin() + 11, bytes.begin() + 22), "Upper(Name)");
  // The short form copies the text with its first ten items.
  TIndexVector shortForm{};
  std::copy_n(vector.begin(), 10, shortForm.begin());
  EXPECT_EQ(GetIndexVectorText(shortForm), "Upper(Name)");
  // A short form holds at most 39 characters of text.
  SetIndexVectorText(shortForm, std::string(60, 'x'));
  // Of the 50 bytes, ten come before the text and one holds the length, which leaves 39. Longer
  // text is cut, not refused.
  EXPECT_EQ(GetIndexVectorText(shortForm), std::string(39, 'x'));
}

TEST(SqlParserError, NamesRowColumnAndTheMessageOfItsNumber) {
  const ESqlParser e(50, 3, 14, "Foo");
  // The exception keeps the number positive, whereas the services report theirs negated.
  EXPECT_EQ(e.GetErrorCode(), 50);
  EXPECT_EQ(e.GetRow(), 3);
  EXPECT_EQ(e.GetColumn(), 14);
  EXPECT_EQ(std::string(e.what()), "SQL syntax error at row 3, column 14: " + BmxErrorText(50, "Foo"));
}

// --- Settings -------------------------------------------------------------------

TEST(BmxServicesSettings, StartWithTheSessionDefaults) {
  TBmxServices services(7);
  EXPECT_EQ(services.GetSessionNumber(), 7);
  EXPECT_EQ(services.DecimalSeparator, ',');
  EXPECT_FALSE(services.ExactColumnNames);
  EXPECT_EQ(services.BlobBlockSize, 512u);
  EXPECT_EQ(services.IndexPageSize, 4096u);
  // The name "*" means that no driver has been chosen. An empty name is a choice of its own, as
  // the driver tests show.
  EXPECT_EQ(services.GetLangDriverName(), "*");
  EXPECT_TRUE(services.ReadRecords);
  EXPECT_EQ(services.GetIsolationLevel(), tilNone);
  EXPECT_EQ(services.CmpOptions, scoCaseSensitive);
  EXPECT_EQ(services.GetCoder(), nullptr);
  EXPECT_EQ(services.GetSolver(), nullptr);
  EXPECT_EQ(services.GetLogLevel(), 0);
  EXPECT_EQ(services.GetErrorState(), 0);
}

TEST(BmxServicesSettings, PrivateDirGetsADelimiterAndDefaultsToTheUsersOwnDirectory) {
  TBmxServices services(1);
  services.SetPrivateDir("/data/private");
  EXPECT_EQ(services.GetPrivateDir(), "/data/private/");
  // A backslash at the end already counts as a delimiter, so no slash is added.
  services.SetPrivateDir("C:\\work\\");
  EXPECT_EQ(services.GetPrivateDir(), "C:\\work\\");

  services.SetPrivateDir("");
  const std::string temp = platform::TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(services.GetPrivateDir(), temp + "/");
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the check below. Mode 0700
  // gives access to the owner alone.
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BmxServicesSettings, TablesWithADirectoryLiveOnTheOperatingSystem) {
  TBmxServices services(1);
  TMrvOSFileSystem data, os;
  services.SetDataFileSystem(&data);
  services.SetOSFileSystem(&os);
  EXPECT_EQ(services.DetermineFileSystem(""), &data);
  // A lone backslash counts as no directory, just like the empty string.
  EXPECT_EQ(services.DetermineFileSystem("\\"), &data);
  EXPECT_EQ(services.DetermineFileSystem("C:\\tables\\"), &os);
  EXPECT_EQ(TBmxServices::MaximumStringL(3), "\x7F\x7F\x7F");
  EXPECT_EQ(TBmxServices::MaximumStringU(2), u"\x7F\x7F");
}

// --- Last error -----------------------------------------------------------------

TEST(BmxServicesLastError, RecordsTheNumberNegatedWithItsMessage) {
  TBmxServices services(1);
  // The error state becomes 1 for an error without a position; SetLastErrorPos sets 2.
  services.SetLastError(2, "orders.dat");
  EXPECT_EQ(services.GetLastErrorNumber(), -2);
  EXPECT_EQ(services.GetErrorState(), 1);
  EXPECT_EQ(services.GetLastErrorDetail(), "orders.dat");
  EXPECT_EQ(services.GetLastErrorMsg(), "Error while reading from file \"orders.dat\"");

  // This number leaves the recorded error alone, detail included.
  services.SetLastError(BmxNoNewError, "ignored");
  EXPECT_EQ(services.GetLastErrorNumber(), -2);
  EXPECT_EQ(services.GetLastErrorDetail(), "orders.dat");

  services.ClearLastError();
  EXPECT_EQ(services.GetLastErrorNumber(), 0);
  EXPECT_EQ(services.GetErrorState(), 0);
  EXPECT_EQ(services.GetLastErrorMsg(), "");
}

TEST(BmxServicesLastError, NumbersOutsideTheTableAreKeptAsUnknownErrors) {
  // Such a number is recorded as error 52, and the message keeps the original: 189 gives "Unknown
  // error: error 189: detail".
  for (int16_t number : {int16_t(0), int16_t(-37), int16_t(189), int16_t(32767)}) {
    TBmxServices services(1);
    services.SetLastError(number, "detail");
    EXPECT_EQ(services.GetLastErrorNumber(), -52) << number;
    EXPECT_EQ(services.GetLastErrorMsg(), "Unknown error: error " + std::to_string(number) + ": detail");
  }
}

TEST(BmxServicesLastError, TheFirstPositionStaysUnlessForced) {
  TBmxServices services(1);
  auto solver = std::make_unique<RecordingSolver>();
  // Taken before the move, since the services own the solver afterwards. The pointer is good only
  // while they keep it.
  RecordingSolver* seen = solver.get();
  services.SetSolver(std::move(solver));

  // The tab in the text becomes a space, one for one, so position 4 still fits the stored text.
  // The solver gets the number unnegated.
  services.SetLastErrorPos(7, "first", 4, "a\tb", false);
  EXPECT_EQ(services.GetErrorState(), 2);
  EXPECT_EQ(services.GetLastErrorNumber(), -7);
  EXPECT_EQ(services.GetLastErrorText(), "a b");
  EXPECT_EQ(services.GetLastErrorPosition(), 4);
  EXPECT_EQ(seen->SysErrorNumber, 7);
  EXPECT_EQ(seen->SysErrorText, "first");

  // Without force, a second error changes neither number, text nor position, so the place where
  // the trouble began is kept.
  services.SetLastErrorPos(8, "second", 9, "other", false);
  EXPECT_EQ(services.GetLastErrorNumber(), -7);
  EXPECT_EQ(services.GetLastErrorText(), "a b");
  EXPECT_EQ(services.GetLastErrorPosition(), 4);

  // Force replaces all three. The solver receives the detail cut to 255 of its 300 characters.
  services.SetLastErrorPos(8, std::string(300, 'd'), 9, "other", true);
  EXPECT_EQ(services.GetLastErrorNumber(), -8);
  EXPECT_EQ(services.GetLastErrorText(), "other");
  EXPECT_EQ(services.GetLastErrorPosition(), 9);
  EXPECT_EQ(seen->SysErrorText.size(), 255u);
}

// --- Language drivers ---------------------------------------------------------------

class LangDriver : public ::testing::Test {
protected:
  // The directory has to be set before a test loads a driver. Solver points to the object that
  // Services owns and is valid as long as Services keeps it.
  LangDriver() : Services(3) {
    Services.SetLangDriverDir(kDriverDir);
    auto solver = std::make_unique<RecordingSolver>();
    Solver = solver.get();
    Services.SetSolver(std::move(solver));
  }
  TBmxServices Services;
  RecordingSolver* Solver;
};

TEST_F(LangDriver, ALoadedDriverDecidesTheOrderWithOnlyCaseAndPartialOptions) {
  EXPECT_LT(Services.StrCompare("a", "b", scoCaseSensitive), 0);
  ASSERT_EQ(Services.LoadLangDriver("good"), 0);
  EXPECT_TRUE(Services.IsLangDriverLoaded());
  EXPECT_EQ(Services.GetLangDriverName(), "good");

  // The test driver orders backwards.
  EXPECT_GT(Services.StrCompare("a", "b", scoCaseSensitive), 0);
  EXPECT_GT(Services.StrCompareW(u"a", u"b", 0), 0);
  // The lengths limit the comparison to "ab" on both sides, which is equal in any order.
  EXPECT_EQ(Services.StrCompareL("abc", 2, "abd", 2, 0), 0);

  platform::DynamicLibrary same;
  // Opening a library that is already loaded gives the same instance, so its function reports the
  // options that Services passed to it.
  ASSERT_TRUE(same.Load("BmxLDr60.good", {kDriverDir})) << same.GetErrorText();
  auto lastOptions = same.GetFunction<uint8_t()>("LangDriverLastOptions");
  ASSERT_NE(lastOptions, nullptr);
  // The third option is not handed to the driver; it must be missing from what the driver saw.
  Services.StrCompare("x", "y", scoCaseSensitive | scoPartialCompare | scoSUmlautIsNotSS);
  EXPECT_EQ(lastOptions(), scoCaseSensitive | scoPartialCompare);

  // Returns to the built-in order and to the name "*", after which another driver may be chosen.
  Services.ResetLangDriver();
  EXPECT_FALSE(Services.IsLangDriverLoaded());
  EXPECT_EQ(Services.GetLangDriverName(), "*");
  EXPECT_LT(Services.StrCompare("a", "b", scoCaseSensitive), 0);
}

TEST_F(LangDriver, ASessionKeepsToItsOneDriver) {
  ASSERT_EQ(Services.LoadLangDriver("good"), 0);
  // Loading the current driver again is a success that changes nothing. Another name gives -147,
  // and the solver is told which one was refused.
  EXPECT_EQ(Services.LoadLangDriver("good"), 0);
  EXPECT_EQ(Services.LoadLangDriver("other"), -147);
  EXPECT_EQ(Solver->Detail, u"other");
  EXPECT_EQ(Services.GetLangDriverName(), "good");

  Services.ResetLangDriver();
  // Choosing the empty name loads no library but still settles the session: "good" is then refused
  // until the next reset.
  EXPECT_EQ(Services.LoadLangDriver(""), 0);
  EXPECT_EQ(Services.GetLangDriverName(), "");
  EXPECT_EQ(Services.LoadLangDriver("good"), -147);
  EXPECT_FALSE(Services.IsLangDriverLoaded());
}

TEST_F(LangDriver, TestingADriverKeepsNothing) {
  EXPECT_EQ(Services.TestLangDriver("good"), 0);
  EXPECT_FALSE(Services.IsLangDriverLoaded());
  EXPECT_EQ(Services.GetLangDriverName(), "*");
  EXPECT_LT(Services.StrCompare("a", "b", scoCaseSensitive), 0);
}

TEST_F(LangDriver, UnfitDriversAreRefusedAndTheSessionStaysWithTheBuiltInCollation) {
  const struct {
    std::string Name;
    int16_t Result;
  } rows[] = {
      {"old", -138},      // version 599
      {"nowide", -138},   // no CompareStrW
      {"missing", -138},  // no such library
      {"broken", -159},   // its comparisons fail
  };
  // A failed load must not count as the session's choice, or the next row would get -147 instead
  // of its own result.
  for (const auto& row : rows) {
    EXPECT_EQ(Services.TestLangDriver(row.Name), row.Result) << row.Name;
    EXPECT_EQ(Services.LoadLangDriver(row.Name), row.Result) << row.Name;
    EXPECT_FALSE(Services.IsLangDriverLoaded()) << row.Name;
    EXPECT_EQ(Services.GetLangDriverName(), "*") << row.Name;
  }
  // The rows after the first left the recorded detail as it was.
  EXPECT_EQ(Solver->Detail, u"old");
}

TEST_F(LangDriver, NamesThatCouldLeaveTheDriverDirectoryAreRefused) {
  // The name becomes part of a library file name, so separators, drive letters, blanks, control
  // characters and bytes beyond ASCII are refused. The explicit length 5 keeps the null character
  // inside its string; without it the string would end at "go".
  const std::string names[] = {
      "../" + std::string("BmxLDr60.good"), "sub/good", "sub\\good", "C:good", "/good", "go od",
      "good\n", std::string("go\0od", 5), std::string(MaxLangDriverNameLength + 1, 'g'), "g\xE4",
  };
  for (const std::string& name : names) {
    EXPECT_FALSE(IsValidLangDriverName(name)) << name;
    EXPECT_EQ(Services.LoadLangDriver(name), -138) << name;
    EXPECT_FALSE(Services.IsLangDriverLoaded());
    EXPECT_EQ(Services.GetLangDriverName(), "*");
  }
  EXPECT_TRUE(IsValidLangDriverName("good"));
  EXPECT_TRUE(IsValidLangDriverName("de_DE-1.2"));
  // The maximum length itself is allowed; the list above has a name one character longer.
  EXPECT_TRUE(IsValidLangDriverName(std::string(MaxLangDriverNameLength, 'g')));
}

TEST_F(LangDriver, IsLookedForOnlyInTheDriverDirectory) {
  ScratchDir elsewhere;
  // The same driver exists in the usual directory, so finding it here would mean that another
  // place was searched as well.
  Services.SetLangDriverDir(elsewhere.Path);
  EXPECT_EQ(Services.LoadLangDriver("good"), -138);
  EXPECT_FALSE(Services.IsLangDriverLoaded());
}

// --- Session log ----------------------------------------------------------------------

class SessionLog : public ::testing::Test {
protected:
  // Members are built in declaration order: the clock exists before the scope that installs it,
  // and Services comes last. It is thus destroyed first, while the directory and the clock are
  // still there.
  SessionLog() : Clock(45000.5), Scope(Clock), Services(2) {
    Services.ConnectionId = 4711;
    Services.SetPrivateDir(Dir.Path);
  }
  // Numbers have two digits, so 1 gives "01". Generation 1 is the current log, and higher numbers
  // are older.
  std::string Generation(int g) const {
    char name[40];
    std::snprintf(name, sizeof name, "BmxLog4711_%.2d.txt", g);
    return Dir / name;
  }

  ScratchDir Dir;
  platform::ManualClock Clock;  // 15 March 2023, 12:00 local time
  platform::ClockScope Scope;
  TBmxServices Services;
};

// After the time come the level and the source, right-aligned in 20 columns: 12 blanks and the 8
// letters of "Services". The message follows without a gap.
constexpr char kOpened[] = "15.03.2023 12:00:00 1            ServicesBrenmox log file opened\r\n";
constexpr char kClosed[] = "15.03.2023 12:00:00 1            ServicesBrenmox log file closed\r\n";

TEST_F(SessionLog, IsOffByDefaultAndWritesAlignedLinesOnceOn) {
  EXPECT_EQ(Services.LogFileName(1), Dir.Path + "/BmxLog4711_01.txt");
  // While the log is off, a message does not even create the file.
  Services.LogMessage(1, u"Nobody", u"not written");
  EXPECT_FALSE(std::filesystem::exists(Generation(1)));

  // Levels above 4 are lowered to 4, which is why the message of level 5 below is dropped.
  EXPECT_EQ(Services.SetLogLevel(7), 0);
  EXPECT_EQ(Services.GetLogLevel(), 4);
  // 61000 milliseconds move the time from 12:00:00 to 12:01:01.
  Clock.Advance(61000);
  Services.LogMessage(4, u"Table", u"Gr\u00fc\u00dfe");
  Services.LogMessage(5, u"Table", u"too detailed");
  // Going from one nonzero level to another keeps the file open, so no opening or closing line
  // appears in between.
  EXPECT_EQ(Services.SetLogLevel(2), 0);
  Services.LogMessage(3, u"Table", u"now too detailed");
  Services.LogMessage(2, u"A source longer than twenty", u"kept whole");
  EXPECT_EQ(Services.SetLogLevel(0), 0);
  EXPECT_EQ(Services.GetLogLevel(), 0);
  Services.LogMessage(1, u"Table", u"after closing");

  // The text is stored with one byte per character. The literal is split before "e" because that
  // letter would otherwise be read as another digit of the \xDF escape.
  EXPECT_EQ(ReadFile(Generation(1)), std::string(kOpened) +
                                         "15.03.2023 12:01:01 4               TableGr\xFC\xDF" "e\r\n"
                                         "15.03.2023 12:01:01 2A source longer than twentykept whole\r\n"
                                         "15.03.2023 12:01:01 1            ServicesBrenmox log file closed\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Generation(1).c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionLog, OpeningMovesFiveGenerationsUpAndDropsTheOldest) {
  // Each file holds its old number, so after the move file 2 must contain "g1" and file 5 "g4",
  // while "g5" is gone.
  for (int g = 1; g <= 5; ++g) Dir.Write(std::filesystem::path(Generation(g)).filename(), "g" + std::to_string(g));
  ASSERT_EQ(Services.SetLogLevel(1), 0);
  // The log is still open here, so the line must have reached the file without waiting for the
  // close.
  EXPECT_EQ(ReadFile(Generation(1)), kOpened);
  for (int g = 2; g <= 5; ++g) EXPECT_EQ(ReadFile(Generation(g)), "g" + std::to_string(g - 1)) << g;
  EXPECT_FALSE(std::filesystem::exists(Dir / "BmxLog4711_06.txt"));
  Services.SetLogLevel(0);
  EXPECT_EQ(ReadFile(Generation(1)), std::string(kOpened) + kClosed);
}

TEST_F(SessionLog, ALinkPlantedAtTheLogNameIsNeverFollowed) {
  const std::string target = Dir.Write("precious.txt", "keep me");
  // Opening moves this link from 2 to 3 as a link and drops the one at 5; the file they point to
  // stays as it is.
  ASSERT_EQ(::symlink(target.c_str(), Generation(2).c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), Generation(5).c_str()), 0);
  ASSERT_EQ(Services.SetLogLevel(1), 0);
  // symlink fails when the name is taken, which shows that a file was created at generation 1.
  ASSERT_EQ(::symlink(target.c_str(), Generation(1).c_str()), -1);  // generation 1 is a file now
  Services.SetLogLevel(0);
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(Generation(3)));
  EXPECT_FALSE(std::filesystem::is_symlink(Generation(1)));
}

TEST_F(SessionLog, ALogThatCannotBeCreatedLeavesItOffWithError3) {
  // The directory is not created on demand, so opening fails; the level stays 0 and the detail
  // names the full path.
  Services.SetPrivateDir(Dir / "missing");
  EXPECT_EQ(Services.SetLogLevel(2), -3);
  EXPECT_EQ(Services.GetLogLevel(), 0);
  EXPECT_EQ(Services.GetLastErrorNumber(), -3);
  EXPECT_EQ(Services.GetLastErrorDetail(), Dir / "missing/BmxLog4711_01.txt");
}

TEST_F(SessionLog, ErrorsAreLoggedExceptRecordNotFound) {
  ASSERT_EQ(Services.SetLogLevel(2), 0);
  // Error 19 leaves no line in the log, though the level would admit it.
  Services.SetLastError(19, "");
  // Errors are logged at level 2, with "Error" and the number as the source and the message text
  // after it.
  Services.SetLastError(2, "orders.dat");
  Services.SetLogLevel(0);
  EXPECT_EQ(ReadFile(Generation(1)), std::string(kOpened) +
                                         "15.03.2023 12:00:00 2             Error 2"
                                         "Error while reading from file \"orders.dat\"\r\n" +
                                         kClosed);
}

}  // namespace
}  // namespace brenmox
