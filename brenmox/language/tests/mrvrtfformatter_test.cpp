/*
 * Checks the tokenizer that splits RTF text into groups, control words and plain text for a caller
 * that pulls one token at a time. SetRTFText and Reset come first, then ReadNextToken is called
 * until it returns rtftNone, with TokenText giving the text of the latest token. A table of inputs
 * fixes the exact sequences, including texts cut off in the middle. Further tests cover the lookup
 * of control words, the recognition of RTF texts and very deep nesting.
 */
#include "brenmox/language/mrvrtfformatter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brenmox {
namespace {

using TTokenList = std::vector<std::pair<TMrvRTFToken, std::string>>;

// Every token after Reset up to and including the first rtftNone; a bound
// keeps a faulty reader from hanging the test.
TTokenList ReadAll(const std::string& text) {
  TMrvRTFFormatter formatter;
  formatter.SetRTFText(text);
  formatter.Reset();
  TTokenList tokens;
  // TokenText belongs to the token just read, so it is stored before the next call. Hitting the
  // bound leaves a list without rtftNone at its end, which matches no expected list.
  for (int i = 0; i < 10000; ++i) {
    const TMrvRTFToken kind = formatter.ReadNextToken();
    tokens.emplace_back(kind, formatter.TokenText());
    if (kind == rtftNone) break;
  }
  return tokens;
}

struct TRtfCase {
  const char* Name;
  std::string Text;
  // Holds the closing rtftNone with its empty text too, so a row also fixes where reading stops.
  TTokenList Expected;
};

TEST(RtfTokenizer, ReadsTheTokenSequences) {
  // The outermost opening brace yields no token, so a text of just that brace gives only rtftNone.
  // Its closing brace does yield rtftEndGroup. One blank after a control word belongs to the word
  // and is dropped. The literal for the hex row is split after E4 because C++ would otherwise take
  // the following b as another hex digit.
  const std::vector<TRtfCase> cases = {
      {"words and switches",
       "{\\rtf1 Hello \\b World\\b0\\par}",
       {{rtftUnknown, "rtf1"},
        {rtftText, "Hello "},
        {rtftBold, "b"},
        {rtftText, "World"},
        {rtftEndBold, "b0"},
        {rtftParagraph, "par"},
        {rtftEndGroup, "}"},
        {rtftNone, ""}}},
      {"hex escape",
       "{\\rtf1 a\\'e4b}",
       {{rtftUnknown, "rtf1"}, {rtftText, "a\xe4" "b"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"escaped braces and backslash are text",
       "{x\\{y\\}z\\\\w}",
       {{rtftText, "x{y}z\\w"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"a font table group is handed to the caller",
       "{{\\fonttbl{\\f0 Arial;}}\\i x\\i0}",
       {{rtftGroup, "{"},
        {rtftUnknown, "fonttbl"},
        {rtftGroup, "{"},
        {rtftUnknown, "f0"},
        {rtftText, "Arial;"},
        {rtftEndGroup, "}"},
        {rtftEndGroup, "}"},
        {rtftItalic, "i"},
        {rtftText, "x"},
        {rtftEndItalic, "i0"},
        {rtftEndGroup, "}"},
        {rtftNone, ""}}},
      {"ignorable destination is one end group",
       "{{\\*\\generator Writer 1;}x}",
       {{rtftGroup, "{"}, {rtftEndGroup, "}"}, {rtftText, "x"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"nested ignorable group ends at its own brace",
       "{{\\*\\dest a{b{c}}\\}d}x}",
       {{rtftGroup, "{"}, {rtftEndGroup, "}"}, {rtftText, "x"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"memo cut inside an ignorable destination",
       "{\\rtf1{\\*\\dest abc{def",
       {{rtftUnknown, "rtf1"}, {rtftGroup, "{"}, {rtftNone, ""}}},
      {"memo cut before its closing brace",
       "{\\rtf1 \\b bold",
       {{rtftUnknown, "rtf1"}, {rtftBold, "b"}, {rtftText, "bold"}, {rtftNone, ""}}},
      {"control word with two blanks keeps the second",
       "{\\b  x}",
       {{rtftBold, "b"}, {rtftText, " x"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"parameters are part of the word",
       "{\\b1\\fs24\\i0 }",
       {{rtftUnknown, "b1"}, {rtftUnknown, "fs24"}, {rtftEndItalic, "i0"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"line breaks before a token are passed over, inside text kept",
       "{\r\n\\par\r\nab\r\ncd}",
       {{rtftParagraph, "par"}, {rtftText, "ab\r\ncd"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"a trailing backslash is a character",
       "{ab\\",
       {{rtftText, "ab\\"}, {rtftNone, ""}}},
      {"a short hex escape is text",
       "{a\\'4",
       {{rtftText, "a\\'4"}, {rtftNone, ""}}},
      {"a bare backslash before a line break is an empty word",
       "{\\\nx}",
       {{rtftUnknown, ""}, {rtftText, "x"}, {rtftEndGroup, "}"}, {rtftNone, ""}}},
      {"empty and one-character texts",
       "{",
       {{rtftNone, ""}}},
  };
  for (const TRtfCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadAll(c.Text), c.Expected);
  }
}

TEST(RtfTokenizer, KnowsExactlyItsFiveControlWords) {
  EXPECT_EQ(TMrvRTFFormatter::FindControlCommand("b"), rtftBold);
  EXPECT_EQ(TMrvRTFFormatter::FindControlCommand("b0"), rtftEndBold);
  EXPECT_EQ(TMrvRTFFormatter::FindControlCommand("i"), rtftItalic);
  EXPECT_EQ(TMrvRTFFormatter::FindControlCommand("i0"), rtftEndItalic);
  EXPECT_EQ(TMrvRTFFormatter::FindControlCommand("par"), rtftParagraph);
  // The lookup respects case and wants the whole word: pard begins with par, and i1 differs from
  // i0 only in its parameter, yet both are unknown. The single letters lie before, between and
  // after the known words.
  for (const char* word : {"", "B", "Par", "pard", "a", "c", "z", "i1"})
    EXPECT_EQ(TMrvRTFFormatter::FindControlCommand(word), rtftUnknown) << word;
}

TEST(RtfTokenizer, RecognisesRtfTexts) {
  // The first five characters decide, as the x after rtf shows, but a text of just those without
  // the f is refused.
  EXPECT_TRUE(IsRtfString("{\\rtf1}"));
  EXPECT_TRUE(IsRtfString("{\\rtfx"));
  EXPECT_FALSE(IsRtfString("{\\rt"));  // not longer than 4
  EXPECT_FALSE(IsRtfString("{\\RTF1}"));
  EXPECT_FALSE(IsRtfString("plain memo"));
  EXPECT_FALSE(IsRtfString(""));
}

// The ignorable destination opens at the last of the 100000 braces and never closes, so its 50000
// inner braces must be skipped to the end of the text without yielding a token.
TEST(RtfTokenizer, DeepNestingAndLongTextsEndCleanly) {
  std::string deep = "{\\rtf1";
  deep += std::string(100000, '{');
  deep += "\\*";
  deep += std::string(50000, '{');
  TMrvRTFFormatter formatter;
  formatter.SetRTFText(deep);
  formatter.Reset();
  size_t groups = 0;
  TMrvRTFToken kind;
  while ((kind = formatter.ReadNextToken()) != rtftNone) {
    // One rtf1 word and opening groups are all that may come. Stopping at the first other token
    // avoids a flood of messages from a long loop.
    ASSERT_EQ(kind == rtftGroup || kind == rtftUnknown, true);
    ++groups;
  }
  // The outermost brace is not counted: 1 word + 100000 braces = 100001.
  EXPECT_EQ(groups, 100001u);  // the rtf1 word and every opening brace before the destination
}

}  // namespace
}  // namespace brenmox
