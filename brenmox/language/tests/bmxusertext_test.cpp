/*
 * Checks the text-file functions that work through small integer handles: opening by name and
 * mode, reading characters or lines, writing, testing for the end and closing. Each of these calls
 * reports through a result argument, which the tests compare with the expected codes. Disk files
 * take slots from 1 to 100, while handle 255 stands for a text held in memory. Slots stay taken
 * until they are closed, so the fixture closes them all around each test.
 */
#include "brenmox/language/bmxusertext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/language/tests/bmxprinthost.h"

namespace brenmox::bmxusertext {
namespace {


class UserText : public ::testing::Test {
protected:
  // Tests expect exact handles and counts of free slots, such as 1 for the first open, so no slot
  // may stay taken from an earlier test.
  void SetUp() override { CloseAllTextFiles(); }
  void TearDown() override { CloseAllTextFiles(); }
  // Binary mode keeps CR LF and single high bytes as given. The temporary stream is destroyed at
  // the end of its statement, so the file is flushed and closed before a test opens it.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// Runs a Python snippet with the path as its argument; its output.
std::string RunPython(const std::string& snippet, const std::string& path) {
  // Snippet and path stand in single quotes for the shell, so neither may contain one. Error
  // output is merged in, so a Python failure shows up in the compared text.
  const std::string command = "python3 -c '" + snippet + "' '" + path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(UserText, OpensByNameAsTheCasesSay) {
  const std::string existing = testing::TempReportPath("exists.txt");
  WriteFile(existing, "x");
  struct TCase {
    const char* Name;
    std::string FileName;
    uint8_t Mode;
    int16_t Handle;  // -1: any slot number
    int16_t Result;
  };
  // Nothing is closed between the rows, so each successful open of a disk file keeps its slot
  // until TearDown.
  const std::vector<TCase> cases = {
      {"RAM text in lower case with blanks", "  ramtext  ", UtmAppend, 255, 0},
      {"RAM text for reading", "RAMTEXT", UtmRead, 255, 0},
      {"no file part", testing::TempReportPath("dir\\"), UtmCreate, 0, 26},
      {"no file part after a slash", "/tmp/", UtmCreate, 0, 26},
      {"only blanks", "   ", UtmCreate, 0, 26},
      {"a name that would have to be cut", testing::TempReportPath(std::string(300, 'n')), UtmCreate, 0, 26},
      {"a missing file for reading", testing::TempReportPath("missing.txt"), UtmRead, 0, 1},
      {"a missing file to append to", testing::TempReportPath("missing.txt"), UtmAppend, 0, 1},
      {"an existing file", existing, UtmRead, -1, 0},
      {"another mode binds without opening", existing, 4, -1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // 99 is none of the expected codes, so a call that leaves the result unset fails its row even
    // where 0 is expected.
    int16_t result = 99;
    const int16_t handle = EasyOpen(c.FileName, c.Mode, result);
    if (c.Handle >= 0)
      EXPECT_EQ(handle, c.Handle);
    else
      EXPECT_GE(handle, 1);
    EXPECT_EQ(result, c.Result);
  }
  // The last two rows hold one slot each, 100 - 2 = 98; failed opens and the RAM text take none.
  EXPECT_EQ(GetFileHandlesLeft(), 98);
  EXPECT_FALSE(std::filesystem::exists(testing::TempReportPath("missing.txt")));
}

TEST_F(UserText, TheHundredAndFirstFileFailsWithAResult) {
  const std::string path = testing::TempReportPath("many.txt");
  WriteFile(path, "");
  int16_t result = 0;
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(EasyOpen(path, UtmRead, result), i);
  EXPECT_EQ(GetFileHandlesLeft(), 0);
  // Reset to 0 so that the check below proves the failing open itself set a code.
  result = 0;
  EXPECT_EQ(EasyOpen(path, UtmRead, result), 0);
  EXPECT_NE(result, 0);
  EasyClose(7, result);
  EXPECT_EQ(result, 0);
  // A closed slot is named by its number again while its neighbour keeps its path; 254 is no slot
  // and has no name.
  EXPECT_EQ(GetUserTextName(7), "file #7");
  EXPECT_EQ(GetUserTextName(8), path);
  EXPECT_EQ(GetUserTextName(255), "RAMTEXT");
  EXPECT_EQ(GetUserTextName(254), "");
  EXPECT_EQ(EasyOpen(path, UtmRead, result), 7);  // the free slot again
}

TEST_F(UserText, ReadsAllCharactersWithCountZeroAndLinesWithEitherEnd) {
  const std::string path = testing::TempReportPath("read.txt");
  // 300 characters are more than a one-byte count could hold; the b at index 150 shows that the
  // order is kept.
  std::string content(300, 'a');
  content[150] = 'b';
  WriteFile(path, content);
  int16_t result = 9;
  const int16_t h = EasyOpen(path, UtmRead, result);
  std::u16string text;
  EasyRead(h, UtkChars, text, 0, result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(text.size(), 300u);
  EXPECT_EQ(text[150], u'b');
  EXPECT_TRUE(EasyEOT(h, result));
  EasyClose(h, result);

  // CR LF, LF and a lone CR each end a line, and the last line needs no end. Byte E4 arrives as
  // U+00E4.
  WriteFile(path, "one\r\ntwo\nthree\rfour\xe4");
  const int16_t lines = EasyOpen(path, UtmRead, result);
  std::vector<std::u16string> read;
  while (!EasyEOT(lines, result)) {
    EasyRead(lines, UtkLine, text, 0, result);
    read.push_back(text);
  }
  EXPECT_EQ(read, (std::vector<std::u16string>{u"one", u"two", u"three", u"four\u00e4"}));
  EasyRead(lines, UtkChars, text, 2, result);
  EXPECT_EQ(text, u"");
  EasyRead(lines, 77, text, 2, result);  // an unknown kind reads nothing
  EXPECT_EQ(text, u"");
}

TEST_F(UserText, WritesLinesWithCrLfThatPythonReadsBack) {
  const std::string path = testing::TempReportPath("written.txt");
  int16_t result = 9;
  const int16_t h = EasyOpen(path, UtmCreate, result);
  ASSERT_GE(h, 1);
  // EasyWrite adds no line end, so this text and the next one form a single line on disk.
  EasyWrite(h, u"Gr\u00fc", result);
  EasyWriteLn(h, u"\u00dfe", result);
  EasyWriteLn(h, u"second", result);
  EXPECT_EQ(result, 0);
  // Written through at once: readable before the close.
  EXPECT_EQ(testing::ReadWholeFile(path), "Gr\xfc\xdf" "e\r\nsecond\r\n");
  EasyClose(h, result);
  const int16_t more = EasyOpen(path, UtmAppend, result);
  EasyWriteLn(more, u"third", result);
  EasyClose(more, result);
  // The empty newline argument stops Python from translating CR LF. The file ends with CR LF, so
  // the split yields a last empty element.
  EXPECT_EQ(RunPython("import sys; print(open(sys.argv[1], encoding=\"cp1252\", newline=\"\").read().split(\"\\r\\n\"))",
                      path),
                "['Grüße', 'second', 'third', '']\n");
}

TEST_F(UserText, InvalidHandlesAnswer37) {
  int16_t result = 0;
  std::u16string text = u"kept?";
  // 5 is a valid slot number that is not open. Cut to one byte, -1 would become 255, the RAM text,
  // so the full 64-bit value has to be checked.
  for (int64_t handle : {int64_t(0), int64_t(5), int64_t(101), int64_t(253), int64_t(-1), int64_t(1) << 40}) {
    SCOPED_TRACE(handle);
    EasyRead(handle, UtkLine, text, 0, result);
    EXPECT_EQ(result, 37);
    EasyWrite(handle, u"x", result);
    EXPECT_EQ(result, 37);
    // The answer is false for a bad handle, so a loop that waits for the end must look at the
    // result too.
    EXPECT_FALSE(EasyEOT(handle, result));
    EXPECT_EQ(result, 37);
    EasyClose(handle, result);
    EXPECT_EQ(result, 37);
  }
  // A slot bound without opening reads and writes nothing.
  const std::string path = testing::TempReportPath("bound.txt");
  WriteFile(path, "abc");
  const int16_t h = EasyOpen(path, 4, result);
  EasyWrite(h, u"x", result);
  EXPECT_EQ(result, 3);
  EasyRead(h, UtkChars, text, 0, result);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(testing::ReadWholeFile(path), "abc");
}

TEST_F(UserText, TheRamTextKeepsWhatIsWritten) {
  int16_t result = 9;
  ASSERT_EQ(EasyOpen("RAMTEXT", UtmCreate, result), 255);
  EasyWriteLn(255, u"alpha", result);
  EasyWrite(255, u"beta", result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(RamTextContent(), u"alpha\r\nbeta");
  // Opening for reading starts at the beginning and keeps the content, here without a close in
  // between.
  ASSERT_EQ(EasyOpen(" RamText ", UtmRead, result), 255);
  std::u16string text;
  // The line read also consumes the CR LF, so the character read after it starts at beta.
  EasyRead(255, UtkLine, text, 0, result);
  EXPECT_EQ(text, u"alpha");
  EasyRead(255, UtkChars, text, 0, result);
  EXPECT_EQ(text, u"beta");
  EXPECT_TRUE(EasyEOT(255, result));
  EasyClose(255, result);
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace brenmox::bmxusertext
