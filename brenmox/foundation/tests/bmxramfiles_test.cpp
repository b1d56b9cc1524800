/*
 * Checks three ways of holding text and bytes in memory: a file kept in RAM, one shared RAM text
 * buffer, and lists of lines that remember how each line ended. The tests build input from literal
 * bytes or a scratch directory, run the calls in sequence, then compare status, position and
 * content. Many calls report through the globals RamFileResult and RamTextResult, so a status has
 * to be checked before the next call replaces it. The RAM text outlives a single test, which is
 * why its tests share a fixture that empties it. Later tests pass lists through the RAM text and
 * real files, tying the parts together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/streambase.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

// Binary mode keeps CR LF pairs and zero bytes as stored. A file that cannot be opened gives an
// empty string, so a missing output shows up as a content mismatch.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A RAM file opened for reading over the given bytes.
TBmxRamFile Over(std::string_view bytes) {
  // The fields are filled directly, without touching the disk. Size must match Data. A plain
  // literal converted to string_view ends at its first zero byte, so input containing zeros has to
  // come as a std::string with an explicit length.
  TBmxRamFile file;
  file.Data.assign(bytes.begin(), bytes.end());
  file.Size = int32_t(bytes.size());
  file.Open = true;
  return file;
}

// ---------------------------------------------------------------- RAM files

TEST(RamFileTest, ReadsLinesWithoutLosingAByte) {
  struct Line {
    const char* Text;
    // 0 means a line break or the end of the data closed the line, 1 a wrap at a blank, 2 a cut at
    // the maximum. With maximum 10, "abc def ghij" wraps after "abc def"; the blank is consumed
    // and "ghij" follows.
    int32_t Result;
  };
  struct Case {
    const char* Bytes;
    int32_t Maximum;
    std::vector<Line> Lines;
  };
  const Case cases[] = {
      {"abc def ghij\r\n", 10, {{"abc def", 1}, {"ghij", 0}}},
      // Cut hard at the maximum: the next line starts with the next byte.
      {"abcdefghijkl", 5, {{"abcde", 2}, {"fghij", 2}, {"kl", 0}}},
      {"one\rtwo\r\nthree", 80, {{"one", 0}, {"two", 0}, {"three", 0}}},
      {"\r\n\r\nx", 80, {{"", 0}, {"", 0}, {"x", 0}}},
      {"ab cd", 5, {{"ab cd", 0}}},
  };
  for (const Case& c : cases) {
    TBmxRamFile file = Over(c.Bytes);
    for (const Line& expected : c.Lines) {
      std::string line;
      EXPECT_EQ(ReadLineRamFile(file, line, c.Maximum), expected.Result) << c.Bytes;
      EXPECT_EQ(line, expected.Text) << c.Bytes;
    }
    EXPECT_TRUE(EORamFile(file)) << c.Bytes;
    std::string line = "x";
    // Reading at the end also gives 2, the same as a hard cut, so a caller needs EORamFile or the
    // emptied line to tell them apart.
    EXPECT_EQ(ReadLineRamFile(file, line, c.Maximum), 2);
    EXPECT_EQ(line, "");
  }
}

TEST(RamFileTest, WrittenFileReachesDiskOnlyWhenStored) {
  ScratchDir dir;
  TBmxRamFile file;
  RewriteRamFile(file, dir / "out.bin");
  // A file open for writing reports its full capacity as Size; the amount written is the position.
  EXPECT_EQ(file.Size, RamFileMaxSize);
  WriteStrRamFile(file, "hello");
  WriteRamFile(file, "\x01\x02", 2);
  EXPECT_EQ(RamFileResult, 0);
  // The string takes a four-byte length plus 5 characters, and the raw write adds 2 bytes: 4 + 5 +
  // 2 = 11.
  EXPECT_EQ(RamFilePos(file), 11);
  CloseRamFile(file, true);
  EXPECT_EQ(RamFileResult, 0);
  EXPECT_FALSE(file.Open);
  // The length is stored low byte first. The explicit 11 is needed because the literal contains
  // zero bytes.
  EXPECT_EQ(ReadAll(dir / "out.bin"), std::string("\x05\0\0\0hello\x01\x02", 11));

  RewriteRamFile(file, dir / "dropped.bin");
  WriteStrRamFile(file, "x");
  CloseRamFile(file, false);
  EXPECT_FALSE(std::filesystem::exists(dir / "dropped.bin"));

  ResetRamFile(file, dir / "out.bin");
  ASSERT_EQ(RamFileResult, 0);
  std::string text;
  ReadStrRamFile(file, text);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(ReadCharRamFile(file), 1);
  EXPECT_EQ(ReadCharRamFile(file), 2);
  // Past the end the character read is 26, which could also be a real data byte; RamFileResult is
  // what settles it.
  EXPECT_EQ(ReadCharRamFile(file), 26);
  EXPECT_EQ(RamFileResult, 2);
}

TEST(RamFileTest, OnlyFilesUpToTheLimitAreRead) {
  ScratchDir dir;
  TBmxRamFile file;
  dir.Write("fits.bin", std::string(size_t(RamFileMaxSize), 'a'));
  ResetRamFile(file, dir / "fits.bin");
  EXPECT_EQ(RamFileResult, 0);
  EXPECT_EQ(file.Size, RamFileMaxSize);
  // One byte over the limit is refused with 1 and leaves the file closed, although the same
  // variable held an open file before.
  dir.Write("large.bin", std::string(size_t(RamFileMaxSize) + 1, 'a'));
  ResetRamFile(file, dir / "large.bin");
  EXPECT_EQ(RamFileResult, 1);
  EXPECT_FALSE(file.Open);
  ResetRamFile(file, dir / "missing.bin");
  EXPECT_EQ(RamFileResult, 2);  // the platform's "file not found"
  EXPECT_TRUE(EORamFile(file));
}

TEST(RamFileTest, DamagedLengthsGiveStatusTwoAndTakeNothing) {
  struct Case {
    // Each damaged prefix must leave the position at 0, before the length itself, and clear the
    // stale text. 0x7fffffff is the largest int32_t, so adding it to a position would overflow. In
    // the last case the length is 256 and all 256 bytes are present, so the 255 limit of the short
    // form is the sole reason to reject it.
    const char* Name;
    std::string Bytes;
    bool ShortText;
  };
  const Case cases[] = {
      {"truncated length", std::string("\x05\0", 2), false},
      {"length past the data", std::string("\x06\0\0\0hello", 9), false},
      {"negative length", std::string("\xff\xff\xff\xff", 4) + "abc", false},
      {"huge length", std::string("\xff\xff\xff\x7f", 4) + "abc", false},
      {"short text above 255", std::string("\x00\x01\0\0", 4) + std::string(256, 'x'), true},
  };
  for (const Case& c : cases) {
    TBmxRamFile file = Over(c.Bytes);
    std::string text = "stale";
    if (c.ShortText) ReadDynStrRamFile(file, text);
    else ReadStrRamFile(file, text);
    EXPECT_EQ(RamFileResult, 2) << c.Name;
    EXPECT_EQ(text, "") << c.Name;
    EXPECT_EQ(RamFilePos(file), 0) << c.Name;
  }
  TBmxRamFile file = Over(std::string("\x03\0\0\0abc", 7));
  std::string text;
  ReadDynStrRamFile(file, text);
  EXPECT_EQ(RamFileResult, 0);
  EXPECT_EQ(text, "abc");
}

TEST(RamFileTest, ReadsAndSeeksBeyondTheEndChangeNothing) {
  TBmxRamFile file = Over("abcdef");
  char buffer[8] = {};
  SeekRamFile(file, 4);
  // Two bytes remain after position 4, so a request for 3 copies nothing instead of a part.
  ReadRamFile(file, buffer, 3);
  EXPECT_EQ(RamFileResult, 2);
  EXPECT_EQ(RamFilePos(file), 4);
  EXPECT_EQ(buffer[0], 0);
  SeekRamFile(file, 7);
  EXPECT_EQ(RamFileResult, 2);
  EXPECT_EQ(RamFilePos(file), 4);
  // Position 6 equals the size and is valid: it is the end of the file. 7 was refused.
  SeekRamFile(file, 6);
  EXPECT_EQ(RamFileResult, 0);
  EXPECT_TRUE(EORamFile(file));
}

TEST(RamFileTest, StreamReportsShortReadsAsShort) {
  TBmxRamFile file = Over("abcdef");
  TRamFileStream stream(file);
  EXPECT_EQ(stream.Seek(-2, soFromEnd), 4);
  char buffer[8] = {};
  // Read returns the 2 bytes it could get, whereas ReadBuffer below throws unless the full count
  // is available. From position 1 there are 5 bytes, so 6 fails and 5 succeeds.
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  stream.SetPosition(1);
  EXPECT_THROW(stream.ReadBuffer(buffer, 6), EReadError);
  stream.SetPosition(1);
  stream.ReadBuffer(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "bcdef");

  TBmxRamFile out;
  RewriteRamFile(out, "");
  TRamFileStream writer(out);
  writer.WriteBuffer("xyz", 3);
  EXPECT_EQ(writer.GetPosition(), 3);
  // This leaves room for a single byte before the capacity, so writing 3 must throw.
  writer.Seek(RamFileMaxSize - 1, soFromBeginning);
  EXPECT_THROW(writer.WriteBuffer("xyz", 3), EWriteError);
  CloseRamFile(out, false);
}

// ----------------------------------------------------------------- RAM text

class RamTextTest : public ::testing::Test {
protected:
  // The buffer and the saved texts are shared by the whole process. Clearing both before and after
  // each test keeps results independent of test order.
  RamTextTest() {
    RewriteRamText();
    ClearAllRamTexts();
  }
  ~RamTextTest() override {
    RewriteRamText();
    ClearAllRamTexts();
  }
};

TEST_F(RamTextTest, ReadsCharactersUntilTheEnd) {
  WriteRamText(u"abc");
  ResetRamText();
  std::u16string got;
  for (const char16_t expected : std::u16string(u"abc")) {
    EXPECT_FALSE(EOFRamText());
    ReadRamText(got, 1);
    EXPECT_EQ(got, std::u16string(1, expected));
  }
  EXPECT_TRUE(EOFRamText());
  EXPECT_EQ(RamTextResult, 0);
  // Taking the last character still leaves status 0; it is the next read, finding nothing, that
  // sets 2.
  ReadRamText(got, 1);
  EXPECT_EQ(got, u"");
  EXPECT_EQ(RamTextResult, 2);
}

TEST_F(RamTextTest, ReadsLinesUpToTheirPairOrTheLimit) {
  WriteLnRamText(u"one");
  WriteRamText(u"two\rx\r\nabcdef\r\nlast");
  ResetRamText();
  struct Line {
    int32_t N;
    const char16_t* Text;
    int32_t Result;
  };
  // Only a CR LF pair ends a line here, so the lone CR stays in "two\rx". A cut at the limit gives
  // 2 and the next read goes on with "def". An unterminated last line also gives 2, unlike
  // ReadLineRamFile, which returns 0 for it.
  const Line lines[] = {{80, u"one", 0}, {80, u"two\rx", 0}, {3, u"abc", 2},
                        {80, u"def", 0}, {80, u"last", 2},   {80, u"", 2}};
  for (const Line& line : lines) {
    std::u16string got;
    EXPECT_EQ(ReadLnRamText(got, line.N), line.Result);
    EXPECT_EQ(got, line.Text);
  }
  EXPECT_EQ(RamTextResult, 2);
  EXPECT_TRUE(EOFRamText());
}

TEST_F(RamTextTest, WritesGrowTheBufferAndEmptyLinesAreOnlyTheBreak) {
  WriteLnRamText(u"");
  EXPECT_EQ(RamTextContent(), u"\r\n");
  const std::u16string big(5000, u'x');
  WriteRamText(big);
  WriteRamText(u"");
  // The size counts characters, not bytes: 2 for the break plus 5000.
  EXPECT_EQ(RamTextSize(), 5002);
  EXPECT_EQ(RamTextContent(), u"\r\n" + big);
}

TEST_F(RamTextTest, SubstitutesTheFirstPlaceholder) {
  WriteRamText(u"Hello $$$, see $$$!.");  // 20 characters
  ASSERT_EQ(RamTextSize(), 20);
  // Three characters give way to ten: 20 - 3 + 10 = 27. The "+" written next must land behind the
  // longer text, so the write position has to move with it.
  EXPECT_EQ(SubstituteInRamText(u"$$$", u"0123456789", 0), 0);
  EXPECT_EQ(RamTextSize(), 27);
  WriteRamText(u"+");
  EXPECT_EQ(RamTextContent(), u"Hello 0123456789, see $$$!.+");
  // With 1 as the last argument the inserted text is escaped for HTML, turning "<" into "&lt;".
  // Once no placeholder is left, the call returns 1.
  EXPECT_EQ(SubstituteInRamText(u"$$$", u"a<b", 1), 0);
  EXPECT_EQ(RamTextContent(), u"Hello 0123456789, see a&lt;b!.+");
  EXPECT_EQ(SubstituteInRamText(u"$$$", u"x", 0), 1);
}

TEST_F(RamTextTest, KeepsTwentySavedTextsByName) {
  // The twenty-first save finds no free place and is dropped; the earlier texts are kept. Names
  // match regardless of case, and a failed restore leaves the RAM text empty.
  for (int i = 1; i <= 21; ++i) {
    RewriteRamText();
    const std::string name = "t" + std::to_string(i);
    WriteRamText(std::u16string(name.begin(), name.end()));
    SaveRamText(std::u16string(name.begin(), name.end()));
  }
  EXPECT_TRUE(RestoreRamText(u"T20"));
  EXPECT_EQ(RamTextContent(), u"t20");
  EXPECT_FALSE(RestoreRamText(u"t21"));
  EXPECT_EQ(RamTextSize(), 0);

  WriteRamText(u"replaced");
  // Saving under an existing name replaces that entry, which works even while all twenty places
  // are taken.
  SaveRamText(u"t1");
  RewriteRamText();
  ASSERT_TRUE(RestoreRamText(u"t1"));
  EXPECT_EQ(RamTextContent(), u"replaced");
  ClearAllRamTexts();
  EXPECT_FALSE(RestoreRamText(u"t1"));
}

TEST_F(RamTextTest, LoadsAndSavesFilesInTheSystemCodePage) {
  ScratchDir dir;
  // Windows-1252: 0x80 is the euro sign, 0xE4 a-umlaut.
  dir.Write("in.txt", "\x80 \xe4\r\n");
  ASSERT_EQ(LoadRamTextFromFile(dir / "in.txt"), 0);
  EXPECT_EQ(RamTextContent(), u"\u20ac \u00e4\r\n");
  // A failed load must leave the previous text untouched.
  EXPECT_NE(LoadRamTextFromFile(dir / "missing.txt"), 0);
  EXPECT_EQ(RamTextContent(), u"\u20ac \u00e4\r\n");

  ASSERT_EQ(SaveRamTextToFile(dir / "out.txt"), 0);
  EXPECT_EQ(ReadAll(dir / "out.txt"), "\x80 \xe4\r\n");

  ::testing::internal::CaptureStdout();
  // The name "Con" sends the bytes to standard output instead of a file.
  EXPECT_EQ(SaveRamTextToFile("Con"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x80 \xe4\r\n");
}

// -------------------------------------------------------------- text lists

std::string Describe(const TTextList& list) {
  std::string out;
  // Eol indexes "HSN", giving H for hard, S for soft and N for none. This relies on the enum's
  // numeric order, so reordering it would break the expected strings.
  for (const TTextZeile& line : list) out += "[" + line.Text + "]" + "HSN"[line.Eol];
  return out;
}

TEST(TextListTest, SplitsAnsiTextAtBreaksAndTheLineLimit) {
  const std::string l255(255, 'x');
  struct Case {
    std::string Text;
    std::string Lines;
  };
  const Case cases[] = {
      {"a\r\nb", "[a]H[b]N"},
      {"a\nb\rc\r\n", "[a]H[b]H[c]H"},
      {"", ""},
      {"\r\n\r\n", "[]H[]H"},
      {l255 + " tail", "[" + l255 + "]S[tail]N"},
      {l255 + "tail", "[" + l255 + "]N[tail]N"},
  };
  for (const Case& c : cases) {
    const TTextList list = CreateTextListFromAnsiString(c.Text);
    EXPECT_EQ(Describe(list), c.Lines) << c.Text.substr(0, 20);
    // Joining restores the input: a soft end puts back the blank dropped at the 255 limit, and N
    // adds nothing. Lone CR or LF breaks are the exception, as they come back as CR LF.
    EXPECT_EQ(TextListToAnsiString(list), c.Text == "a\nb\rc\r\n" ? "a\r\nb\r\nc\r\n" : c.Text);
  }
}

TEST(TextListTest, MeasuresJoinsAndMatchesLines) {
  TTextList list;
  std::string line = "ab";
  AppendString(line, list, e_hard);
  EXPECT_EQ(line, "");
  line = "cd";
  AppendString(line, list, e_soft);
  // Hard ends count two characters and soft ends one: 2 + 2 + 2 + 1 = 7.
  EXPECT_EQ(CalcTextListLength(list), 7);
  EXPECT_EQ(CalcTextListLineCount(list), 2);
  EXPECT_EQ(GetTextListLine(list, 2), "cd");
  EXPECT_EQ(GetTextListLine(list, 3), "");
  EXPECT_EQ(TextListToAnsiString(list), "ab\r\ncd ");
  char buffer[5];
  // The five-byte buffer takes four characters and the terminating zero, so the text is cut after
  // the first break.
  TextListToPChar(list, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ab\r\n");
  EXPECT_TRUE(MemoMatch(list, "C?"));
  EXPECT_FALSE(MemoMatch(list, "x*"));

  line = "a<b";
  AppendString(line, list, e_none);
  std::string joined;
  // The joined text has 4 + 3 + 6 = 13 characters after escaping; the result is one higher.
  EXPECT_EQ(TLToPChar(list, joined, true), 14);
  EXPECT_EQ(joined, "ab\r\ncd a&lt;b");
  TTextList huge;
  // 300 lines of 255 make 76500 characters, too long to join: the result is -1 and the old output
  // is cleared.
  for (int i = 0; i < 300; ++i) {
    std::string part(255, 'x');
    AppendString(part, huge, e_none);
  }
  EXPECT_EQ(TLToPChar(huge, joined, false), -1);
  EXPECT_EQ(joined, "");
  LoescheText(huge);
  EXPECT_TRUE(huge.empty());
}

TEST(TextListTest, WrapsCharacterBuffersAtSeventy) {
  const std::string words = std::string(60, 'a') + " " + std::string(20, 'b') + "\r\nend";
  TTextList list;
  // The 70 limit falls inside the run of b, so the line breaks at the blank before it. The solid
  // run below has no blank and is split 70 + 5 with no break recorded.
  PCharToTL(words.c_str(), int32_t(words.size()), list);
  EXPECT_EQ(Describe(list), "[" + std::string(60, 'a') + "]S[" + std::string(20, 'b') + "]H[end]N");

  const std::string solid(75, 'c');
  list.clear();
  // The count of 100 exceeds the 75 characters, so reading must stop at the terminating zero.
  PCharToTL(solid.c_str(), 100, list);
  EXPECT_EQ(Describe(list), "[" + std::string(70, 'c') + "]N[ccccc]N");

  list.clear();
  PCharToTL("ab\ncd\r", 100, list);
  EXPECT_EQ(Describe(list), "[abcd]H[]N");  // the rest forms a last, empty line
  list.clear();
  PCharToTL("abcdef", 3, list);
  EXPECT_EQ(Describe(list), "[abc]N");
}

TEST_F(RamTextTest, ListsGoThroughTheRamText) {
  TTextList list;
  std::string line = "hard   ";
  AppendString(line, list, e_hard);
  line = "soft";
  AppendString(line, list, e_soft);
  line = "none";
  AppendString(line, list, e_none);
  // The name "ramtext", in either case, selects the RAM text instead of a file. Blanks before a
  // hard break are trimmed, and a soft end becomes one blank.
  EXPECT_EQ(WriteText("ramtext", list, false), 0);
  EXPECT_EQ(RamTextContent(), u"hard\r\nsoft none");

  RewriteRamText();
  // In this reader a lone LF is a soft end, and the character 0x1A ends the text, so what follows
  // it is not read.
  WriteRamText(u"a\r\nb\nc" + std::u16string(1, u'\x1a') + u"ignored");
  TTextList back;
  EXPECT_EQ(ReadTextRam(back), 0);
  EXPECT_EQ(Describe(back), "[a]H[b]S[c]N");

  RewriteRamText();
  WriteRamText(std::u16string(256, u'y'));
  back.clear();
  ReadTextRam(back);
  EXPECT_EQ(Describe(back), "[" + std::string(255, 'y') + "]N[y]N");

  EXPECT_EQ(WriteText("RAMTEXT", "x\r\ny"), 0);
  EXPECT_EQ(RamTextContent(), u"x\r\ny");
}

TEST(TextFileTest, ReadsAndWritesTextFiles) {
  ScratchDir dir;
  dir.Write("memo.txt", "first line\r\nsecond\nthird\rfourth words here");
  TTextList list;
  ASSERT_EQ(ReadTextLong(dir / "memo.txt", list, false, 10), 0);
  // "first line" has exactly 10 characters and still wraps at limit 10, whereas ReadLineRamFile
  // keeps a line that just fits.
  EXPECT_EQ(Describe(list), "[first]S[line]H[second]H[third]H[fourth]S[words]S[here]N");

  list.clear();
  ASSERT_EQ(ReadTextNew(dir / "memo.txt", list, false, 80), 0);
  // ReadTextNew keeps a lone LF inside the line and marks even the unterminated last line as hard.
  EXPECT_EQ(Describe(list), "[first line]H[second\nthird]H[fourth words here]H");
  EXPECT_EQ(ReadTextNew(dir / "missing.txt", list, false, 80), 37);
  EXPECT_EQ(ReadTextLong(dir / "missing.txt", list, false, 80), 2);

  // OEM (code page 850): 0x84 is a-umlaut, 0xE4 in Windows-1252.
  dir.Write("oem.txt", "\x84\r\n");
  list.clear();
  ASSERT_EQ(ReadTextLong(dir / "oem.txt", list, true, 80), 0);
  EXPECT_EQ(Describe(list), "[\xe4]H");
  ASSERT_EQ(WriteText(dir / "back.txt", list, true), 0);
  EXPECT_EQ(ReadAll(dir / "back.txt"), "\x84\r\n");

  dir.Write("binary.txt", std::string("ab\r\ncd\0ef", 9));
  list.clear();
  // A zero byte makes the reader return 1, and the lines before it are not handed over either.
  EXPECT_EQ(ReadTextLong(dir / "binary.txt", list, false, 80), 1);
  EXPECT_TRUE(list.empty());

  ASSERT_EQ(WriteText(dir / "plain.txt", "as\r\nit is"), 0);
  EXPECT_EQ(ReadAll(dir / "plain.txt"), "as\r\nit is");
}

}  // namespace
}  // namespace brenmox
