/*
 * Checks code page, UTF-8, case and number conversions against references that do not share their
 * code: iconv for Windows-1252 and CP850, Python for damaged UTF-8 and case mapping, and literal
 * tables for the rest. RunCommand pipes back a tool's output, while the input travels in a
 * TempFile named on the command line. Tests that need a tool are skipped where it is missing, so a
 * run without failures may have left those comparisons out.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::AnsiCharToWide;
using platform::OemCharToWide;

// Runs a shell command and returns what it wrote, or nothing when it could
// not run or failed.
bool RunCommand(const std::string& command, std::string& output) {
  // The loop below appends, so whatever the caller's string held has to go first.
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the command and returns its wait status, which is 0 only if the command ended
  // with exit code 0.
  return pclose(pipe) == 0;
}

bool HaveCommand(const char* name) {
  std::string out;
  // Only the exit status matters: command -v fails for a name the shell cannot find.
  return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1", out);
}

class TempFile {
public:
  explicit TempFile(const std::string& contents) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/tess_text_XXXXXX";
    int fd = mkstemp(pattern);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failure is
    // recorded here and the write is skipped.
    EXPECT_GE(fd, 0);
    Path = pattern;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      close(fd);
    }
  }
  // The file goes with the object, so the object must stay alive until the command reading it has
  // finished.
  ~TempFile() { unlink(Path.c_str()); }
  std::string Path;
};

std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string out;
  // Written as i + 1 < size so that empty input does not wrap around; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts keep bytes from 0x80 up from being sign-extended into the other half. The bytes AC
    // 20 give 0x20AC, the euro sign.
    out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                        (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

// What iconv makes of the given bytes in the given code page, as UTF-16.
std::u16string IconvToWide(const std::string& bytes, const char* codePage) {
  TempFile input(bytes);
  std::string out;
  // Naming the byte order makes iconv write no byte order mark, which would otherwise add one unit
  // and shift the comparison.
  EXPECT_TRUE(RunCommand(std::string("iconv -f ") + codePage + " -t UTF-16LE " + input.Path, out))
      << "iconv failed for " << codePage;
  return FromUtf16Le(out);
}

std::string AllBytes() {
  std::string s;
  // An int counter, since an 8-bit one would never reach 256. The string includes the zero byte,
  // so it must be passed with its length and not as a C string.
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

bool IsUnassignedInAnsi(int b) {
  // Windows-1252 has no character for these five values, so a reference converter cannot be asked
  // about them.
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

TEST(TextCodePages, EveryAssignedAnsiByteMatchesIconv) {
  if (!HaveCommand("iconv")) GTEST_SKIP() << "iconv is not installed";
  std::string assigned;
  for (int b = 0; b < 256; ++b) {
    if (!IsUnassignedInAnsi(b)) assigned.push_back(static_cast<char>(b));
  }
  std::u16string expected = IconvToWide(assigned, "CP1252");
  // 251 bytes must give 251 units. If they do not, the reference itself is unusable and the test
  // stops here.
  ASSERT_EQ(expected.size(), assigned.size());
  EXPECT_EQ(platform::AnsiToWide(assigned), expected);
}

TEST(TextCodePages, UnassignedAnsiBytesBecomeTheC1ControlOfTheSameValue) {
  for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    EXPECT_EQ(AnsiCharToWide(static_cast<uint8_t>(b)), static_cast<char16_t>(b));
    std::string one(1, static_cast<char>(b));
    // Starts with the wrong answer, so the check below proves that the call writes the flag even
    // when nothing was replaced.
    bool usedDefault = true;
    EXPECT_EQ(platform::WideToAnsi(platform::AnsiToWide(one), &usedDefault), one);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(platform::Utf8ToAnsi(platform::AnsiToUtf8(one)), one);
  }
  // The other C1 controls have no byte in Windows-1252.
  bool usedDefault = false;
  // Byte 0x80 is the euro sign and 0x9F is Ÿ, so passing these controls through by value would
  // turn them into other characters.
  EXPECT_EQ(platform::WideToAnsi(u"\u0080\u009F", &usedDefault), "??");
  EXPECT_TRUE(usedDefault);
}

TEST(TextCodePages, EveryOemByteMatchesIconv) {
  if (!HaveCommand("iconv")) GTEST_SKIP() << "iconv is not installed";
  std::u16string expected = IconvToWide(AllBytes(), "CP850");
  ASSERT_EQ(expected.size(), 256u);
  // CP850 gives a character to each of the 256 bytes, so nothing is left out here.
  EXPECT_EQ(platform::OemToWide(AllBytes()), expected);
}

TEST(TextCodePages, EveryByteSurvivesTheRoundTripThroughUtf16AndUtf8) {
  const std::string all = AllBytes();
  bool usedDefault = true;
  EXPECT_EQ(platform::WideToAnsi(platform::AnsiToWide(all), &usedDefault), all);
  EXPECT_FALSE(usedDefault);
  // Set back to true before each conversion, so that a flag left untouched cannot pass as false.
  usedDefault = true;
  EXPECT_EQ(platform::WideToOem(platform::OemToWide(all), &usedDefault), all);
  EXPECT_FALSE(usedDefault);
  usedDefault = true;
  // The five unassigned bytes survive this too, as two-byte UTF-8 forms of their C1 controls.
  EXPECT_EQ(platform::Utf8ToAnsi(platform::AnsiToUtf8(all), &usedDefault), all);
  EXPECT_FALSE(usedDefault);
}

TEST(TextCodePages, AnsiToUtf8MatchesIconvForAssignedBytes) {
  if (!HaveCommand("iconv")) GTEST_SKIP() << "iconv is not installed";
  std::string assigned;
  for (int b = 0; b < 256; ++b) {
    if (!IsUnassignedInAnsi(b)) assigned.push_back(static_cast<char>(b));
  }
  TempFile input(assigned);
  std::string expected;
  ASSERT_TRUE(RunCommand("iconv -f CP1252 -t UTF-8 " + input.Path, expected));
  EXPECT_EQ(platform::AnsiToUtf8(assigned), expected);
}

TEST(TextCodePages, CharactersWithoutAByteBecomeQuestionMarks) {
  struct Case {
    std::u16string wide;
    std::string ansi;
    std::string oem;
  };
  const Case cases[] = {
      {u"Gr\u00F6\u00DFe", "Gr\xF6\xDF" "e", "Gr\x94\xE1" "e"},
      {u"\u20AC 5", "\x80 5", "? 5"},                   // euro: no byte in CP850
      {u"\u2500\u2502", "??", "\xC4\xB3"},              // box lines: none in Windows-1252
      {u"\u0100\u4E2D", "??", "??"},                    // outside both
      {u"\U0001F600", "?", "?"},                        // one character, one '?'
      {std::u16string(1, char16_t(0xD800)) + u"x", "?x", "?x"},  // unpaired surrogate
  };
  for (const Case& c : cases) {
    bool usedDefault = false;
    EXPECT_EQ(platform::WideToAnsi(c.wide, &usedDefault), c.ansi);
    // No input holds a question mark of its own, so one in the expected text means that something
    // was replaced.
    EXPECT_EQ(usedDefault, c.ansi.find('?') != std::string::npos);
    EXPECT_EQ(platform::WideToOem(c.wide, &usedDefault), c.oem);
    // The flag is not reset between the two calls. For the box lines it arrives as true from the
    // first call and must come back false, so a conversion has to write it in both cases.
    EXPECT_EQ(usedDefault, c.oem.find('?') != std::string::npos);
  }
}

TEST(TextAnsiOem, ConvertsCharactersBothCodePagesHaveAndKeepsThemOnTheWayBack) {
  int shared = 0;
  for (int b = 0; b < 256; ++b) {
    std::string ansi(1, static_cast<char>(b));
    std::string oem = platform::AnsiToOem(ansi);
    ASSERT_EQ(oem.size(), 1u);
    bool inOem = false;
    // Looks for the same character among all OEM bytes without using AnsiToOem, so the expectation
    // does not depend on the function under test.
    for (int o = 0; o < 256; ++o) inOem |= OemCharToWide(static_cast<uint8_t>(o)) == AnsiCharToWide(static_cast<uint8_t>(b));
    if (inOem) {
      ++shared;
      EXPECT_EQ(OemCharToWide(static_cast<uint8_t>(oem[0])), AnsiCharToWide(static_cast<uint8_t>(b)))
          << "byte " << b;
      // The way back is checked for shared characters alone: Š, for one, becomes a plain S and
      // cannot be recovered.
      EXPECT_EQ(platform::OemToAnsi(oem), ansi) << "byte " << b;
    }
  }
  // ASCII and the whole Latin-1 upper half plus the florin sign.
  EXPECT_EQ(shared, 128 + 96 + 1);
}

TEST(TextAnsiOem, UsesLookAlikesOrQuestionMarksForMissingCharacters) {
  struct Case {
    const char* from;
    const char* to;
  };
  // Each byte gives exactly one byte, even where a longer text would be closer: Œ (0x8C) becomes O
  // and not OE, and the ellipsis (0x85) a single dot.
  const Case toOem[] = {
      {"\xE4\xF6\xFC\xC4\xD6\xDC\xDF", "\x84\x94\x81\x8E\x99\x9A\xE1"},  // German letters
      {"\x8A\x9A\x8E\x9E\x8C\x9C\x9F", "SsZzOoY"},   // accented letters outside CP850
      {"\x93" "a\x94 \x91" "b\x92 \x84" "c", "\"a\" 'b' \"c"},  // curly quotes
      {"\x96\x97\x85\x95", "--.\xFA"},                // dashes, ellipsis, bullet
      {"\x80\x86\x87\x99", "????"},                   // euro, daggers, trade mark
      {"\x81\x8D\x8F\x90\x9D", "?????"},              // unassigned bytes
  };
  for (const Case& c : toOem) EXPECT_EQ(platform::AnsiToOem(c.from), c.to) << c.from;

  const Case toAnsi[] = {
      {"\x84\x94\x81\xE1", "\xE4\xF6\xFC\xDF"},  // German letters
      {"\xDA\xC4\xBF", "+-+"},                        // box corners and lines
      {"\xB3\xBA\xC4\xCD\xC5\xCE", "||--++"},
      {"\xB0\xB1\xB2\xDB\xDC\xDF\xFE", "???????"},    // shading and blocks
      {"\xD5\xF2", "i_"},                              // dotless i, double low line
  };
  for (const Case& c : toAnsi) EXPECT_EQ(platform::OemToAnsi(c.from), c.to) << c.from;

  // Conversions keep the length, so fixed-width fields stay aligned.
  EXPECT_EQ(platform::AnsiToOem(AllBytes()).size(), 256u);
  // Both directions are needed, as a field may be converted either way.
  EXPECT_EQ(platform::OemToAnsi(AllBytes()).size(), 256u);
}

// --- UTF-8 ------------------------------------------------------------------

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the digits. 0xE4 gives 14
  // and 4, so "e4".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(TextUtf8, MalformedSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const std::u16string R = u"\uFFFD";
  // A run of bytes that could still begin a valid character counts as one: E2 82 gives one
  // replacement. E0 must be followed by A0 to BF, so in E0 80 AF the lead byte stands alone and
  // the other two are stray, which makes three. ED A0 and F4 90 break in the same way at their
  // second byte.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA4", u"\u00E4"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\x80", R},                                  // stray continuation byte
      {"\xC3", R},                                  // truncated at the end
      {"\xC3" "a", R + u"a"},                       // truncated before ASCII
      {"\xE2\x82", R},                              // one subpart, one replacement
      {"\xE2\x82" "x", R + u"x"},
      {"\xC0\xAF", R + R},                          // overlong '/'
      {"\xE0\x80\xAF", R + R + R},                  // overlong, three bytes
      {"\xED\xA0\x80", R + R + R},                  // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\xF0\x9F\x98", R},                          // truncated four-byte sequence
      {"\xF0\x9F" "\xE2\x82\xAC", R + u"\u20AC"},   // interrupted by a valid sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide) << Hex(c.utf8);
  }
}

// A deterministic mix of valid and damaged UTF-8, decoded by Python's codec
// with errors="replace" (which replaces per maximal subpart, too).
TEST(TextUtf8, DecodingOfRandomBytesMatchesPython) {
  if (!HaveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  // A fixed seed gives the same samples in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&]() {
    seed = seed * 1103515245u + 12345u;
    // Takes the upper bits, since the low bits of such a generator repeat after a short period.
    // The result lies in 0 to 32767.
    return (seed >> 16) & 0x7FFF;
  };
  // Values at the edges of the UTF-8 byte ranges, where decoders tend to differ; purely random
  // bytes would seldom combine them into near-valid sequences.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::vector<std::string> samples;
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Lengths run from 0 to 8. An empty sample becomes an empty line and must decode to nothing.
    int length = static_cast<int>(next() % 9);
    for (int k = 0; k < length; ++k) {
      // About a quarter of the bytes come from the full range, the others from the table of edge
      // values.
      s.push_back(static_cast<char>(next() % 4 == 0 ? next() % 256
                                                    : interesting[next() % sizeof interesting]));
    }
    samples.push_back(s);
  }
  std::string input;
  // One sample per line, in hex, so that zero bytes and line feeds inside a sample cannot break up
  // the input.
  for (const std::string& s : samples) input += Hex(s) + "\n";
  TempFile file(input);
  // The decoded text is printed as hex of its UTF-16 bytes, so the encoding Python uses for its
  // output has no influence.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    t = bytes.fromhex(line.strip()).decode('utf-8', 'replace')\n"
      "    print(t.encode('utf-16-le').hex())\n";
  TempFile scriptFile(script);
  std::string output;
  ASSERT_TRUE(RunCommand("python3 " + scriptFile.Path + " " + file.Path, output));
  std::istringstream lines(output);
  std::string expectedHex;
  for (const std::string& s : samples) {
    // Stops when a line is missing, as later samples would be compared with a stale expectation.
    // The lines come in the order of the samples.
    ASSERT_TRUE(std::getline(lines, expectedHex));
    std::u16string got = platform::Utf8ToWide(s);
    std::string gotBytes;
    for (char16_t c : got) {
      // Low byte first, to match utf-16-le: U+FFFD becomes "fdff".
      gotBytes.push_back(static_cast<char>(c & 0xFF));
      gotBytes.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(Hex(gotBytes), expectedHex) << "input " << Hex(s);
  }
}

TEST(TextUtf8, EveryCodePointSurvivesTheRoundTrip) {
  std::u16string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no UTF-8 form; they would come back as U+FFFD and
    // break the comparison.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c >= 0x10000) {
      // Builds the surrogate pair by hand: for U+1F600, 0xF600 remains after the subtraction, its
      // upper bits are 0x3D and its low ten bits 0x200, giving D83D DE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      all.push_back(static_cast<char16_t>(c));
    }
  }
  EXPECT_EQ(platform::Utf8ToWide(platform::WideToUtf8(all)), all);
}

TEST(TextUtf8, EncodesKnownVectorsAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(platform::WideToUtf8(u"A\u00E4\u20AC\U0001F600"), "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::u16string lone = u"a";
  lone.push_back(0xDC00);
  lone.push_back(u'b');
  lone.push_back(0xD800);
  EXPECT_EQ(platform::WideToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(TextUtf8, NamesOnDiskConvertToAnsiAndBack) {
  const std::string ansi = "Gr\xF6\xDF" "e \x80 M\xE4rz.dat";
  const std::string utf8 = "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC M\xC3\xA4rz.dat";
  EXPECT_EQ(platform::AnsiToUtf8(ansi), utf8);
  bool usedDefault = true;
  EXPECT_EQ(platform::Utf8ToAnsi(utf8, &usedDefault), ansi);
  EXPECT_FALSE(usedDefault);
  // A name that Windows-1252 cannot hold, and one that is not UTF-8 at all.
  EXPECT_EQ(platform::Utf8ToAnsi("\xE4\xB8\xAD.txt", &usedDefault), "?.txt");
  // The character takes three bytes in UTF-8 but yields a single question mark.
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(platform::Utf8ToAnsi("a\xFF" "b", &usedDefault), "a?b");
  EXPECT_TRUE(usedDefault);
}

// --- Case -------------------------------------------------------------------

TEST(TextCase, ByteTablesMatchPythonsSingleCharacterCaseMapping) {
  if (!HaveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  // For each byte: the byte of the other case when it is one character of
  // Windows-1252, else the byte itself. Unassigned bytes stay.
  const std::string script =
      "def conv(b, f):\n"
      "    try:\n"
      "        c = bytes([b]).decode('cp1252')\n"
      "    except UnicodeDecodeError:\n"
      "        return b\n"
      "    m = f(c)\n"
      "    if len(m) != 1:\n"
      "        return b\n"
      "    try:\n"
      "        return m.encode('cp1252')[0]\n"
      "    except UnicodeEncodeError:\n"
      "        return b\n"
      "print(bytes(conv(b, str.upper) for b in range(256)).hex())\n"
      "print(bytes(conv(b, str.lower) for b in range(256)).hex())\n";
  TempFile scriptFile(script);
  std::string output;
  ASSERT_TRUE(RunCommand("python3 " + scriptFile.Path, output));
  std::istringstream lines(output);
  std::string upperHex, lowerHex;
  ASSERT_TRUE(std::getline(lines, upperHex));
  ASSERT_TRUE(std::getline(lines, lowerHex));
  // ß (0xDF) stays because its capital is the two letters SS, and µ (0xB5) because its capital is
  // a Greek letter outside Windows-1252. ÿ (0xFF) does change, to 0x9F.
  EXPECT_EQ(Hex(platform::AnsiUpperCase(AllBytes())), upperHex);
  EXPECT_EQ(Hex(platform::AnsiLowerCase(AllBytes())), lowerHex);
}

TEST(TextCase, MapsGermanAndWesternLettersAndLeavesOthers) {
  // No single offset fits these letters: 0xE4 goes to 0xC4, 0x9A to 0x8A and 0xFF to 0x9F, while
  // the division sign 0xF7 must not turn into 0xD7.
  EXPECT_EQ(platform::AnsiUpperCase("stra\xDF" "e \xE4\xF6\xFC \x9A\x9C\x9E\xFF 1/\xF7"),
            "STRA\xDF" "E \xC4\xD6\xDC \x8A\x8C\x8E\x9F 1/\xF7");
  EXPECT_EQ(platform::AnsiLowerCase("\xC4\xD6\xDC \x8A\x8C\x8E\x9F \xD7 ABC"),
            "\xE4\xF6\xFC \x9A\x9C\x9E\xFF \xD7 abc");
  EXPECT_EQ(platform::AnsiUpperChar('\xB5'), '\xB5');  // micro sign has no capital here
}

// --- Numbers and format settings -----------------------------------------------

TEST(TextFormatSettings, GermanIsTheDefaultAndEnglishIsUs) {
  const platform::FormatSettings& de = platform::DefaultFormatSettings();
  // Compares addresses: the default is the German object itself, not an equal copy.
  EXPECT_EQ(&de, &platform::GermanFormatSettings());
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.TimeSeparator, ':');
  EXPECT_EQ(de.ShortDateFormat, "dd.mm.yyyy");
  // The names are held as Windows-1252 bytes, hence the conversion. Months count from 0, so 2 is
  // March, and days count from Sunday at 0.
  EXPECT_EQ(platform::AnsiToUtf8(de.LongMonthNames[2]), "M\xC3\xA4rz");
  EXPECT_EQ(de.ShortMonthNames[9], "Okt");
  EXPECT_EQ(de.LongDayNames[0], "Sonntag");
  EXPECT_EQ(de.ShortDayNames[6], "Sa");

  const platform::FormatSettings& us = platform::EnglishFormatSettings();
  EXPECT_EQ(us.DecimalSeparator, '.');
  EXPECT_EQ(us.ThousandSeparator, ',');
  EXPECT_EQ(us.DateSeparator, '/');
  EXPECT_EQ(us.LongMonthNames[11], "December");
  EXPECT_EQ(us.ShortDayNames[1], "Mon");
}

TEST(TextNumbers, FloatToStrGivesFifteenSignificantDigitsWithTheSettingsSeparator) {
  struct Case {
    double value;
    const char* german;
  };
  // 0.1 + 0.2 is slightly more than 0.3, and rounding to fifteen digits removes the excess. Plain
  // notation reaches up to fifteen digits before the separator and down to 0,00001; 1e15 and
  // 0.000001 switch to an exponent, written without a plus sign or padding zeros.
  const Case cases[] = {
      {0.0, "0"},
      {1.5, "1,5"},
      {-0.25, "-0,25"},
      {100.0, "100"},
      {0.1 + 0.2, "0,3"},
      {1.0 / 3.0, "0,333333333333333"},
      {2.0 / 3.0, "0,666666666666667"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1234567890123456789.0, "1,23456789012346E18"},
      {1e20, "1E20"},
      {0.00001, "0,00001"},
      {0.000001, "1E-6"},
      {-1.5e-7, "-1,5E-7"},
      {1.7976931348623157e308, "1,79769313486232E308"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::FloatToStr(c.value), c.german) << c.german;
  EXPECT_EQ(platform::FloatToStr(1.5, platform::EnglishFormatSettings()), "1.5");
  EXPECT_EQ(platform::FloatToStr(-2.5e-7, platform::EnglishFormatSettings()), "-2.5E-7");
}

TEST(TextNumbers, TryStrToFloatAcceptsOnlyTheSettingsSyntax) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Leading blanks, a sign and a bare separator on one side of the digits are accepted. Thousand
  // separators are not, so 1.000,5 fails, and 1e400 is refused instead of becoming infinity.
  const Case cases[] = {
      {"1,5", true, 1.5},      {"  -2,5e3  ", true, -2500},  {"+3", true, 3},
      {",5", true, 0.5},       {"5,", true, 5},              {"1E-2", true, 0.01},
      {"7e+2", true, 700},     {"1.5", false, 0},            {"1,2,3", false, 0},
      {"", false, 0},          {"  ", false, 0},             {"-", false, 0},
      {",", false, 0},         {"1e", false, 0},             {"1e+", false, 0},
      {"inf", false, 0},       {"nan", false, 0},            {"0x10", false, 0},
      {"1 2", false, 0},       {"1e400", false, 0},          {"1.000,5", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -99, so finding it afterwards shows that a failed parse left the caller's
    // value alone.
    double value = -99;
    EXPECT_EQ(platform::TryStrToFloat(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
  }
  double value = 0;
  EXPECT_TRUE(platform::TryStrToFloat("1.5", value, platform::EnglishFormatSettings()));
  EXPECT_EQ(value, 1.5);
  EXPECT_FALSE(platform::TryStrToFloat("1,5", value, platform::EnglishFormatSettings()));
}

// Values of at most 15 significant digits; longer ones lose their tail.
TEST(TextNumbers, FloatTextReadsBackToTheSameValue) {
  // The last two lie below the smallest normal double, and they must still parse although 1e400 is
  // refused. 5e-324 is written with fifteen digits as 4,94065645841247E-324, which rounds back to
  // the same value.
  const double values[] = {0.1,     -123.456, 1e-9, 6.02214076e23, 1234567.0,
                           0.00001, 42,       2.2250738585072e-308, 5e-324};
  for (const auto* settings : {&platform::GermanFormatSettings(), &platform::EnglishFormatSettings()}) {
    for (double v : values) {
      double back = 0;
      // Text must be read with the settings that wrote it, since the other set refuses its
      // separator.
      ASSERT_TRUE(platform::TryStrToFloat(platform::FloatToStr(v, *settings), back, *settings)) << v;
      EXPECT_EQ(back, v);
    }
  }
}

TEST(TextNumbers, IntegerTextsParseWithinRangeOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Both limits of 32 bits are tried together with their neighbours just outside. A leading blank
  // is accepted, a trailing one is not.
  const Case cases32[] = {
      {"42", true, 42},           {"  -7", true, -7},         {"+7", true, 7},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0},   {"-2147483649", false, 0},  {"12 ", false, 0},
      {"", false, 0},             {"-", false, 0},            {"0x10", false, 0},
      {"1,5", false, 0},          {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases32) {
    // As with floats, -99 must survive a refused text.
    int32_t value = -99;
    EXPECT_EQ(platform::TryStrToInt(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
  }
  int64_t big = 0;
  EXPECT_TRUE(platform::TryStrToInt64("-9223372036854775808", big));
  EXPECT_EQ(big, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(platform::TryStrToInt64("9223372036854775808", big));
  // The smallest value has no positive counterpart in 64 bits, so printing it by negating first
  // would overflow.
  EXPECT_EQ(platform::IntToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(platform::IntToStr(0), "0");
}

}  // namespace
