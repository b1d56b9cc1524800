#include "brenmox/tables/bmxfulltext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/text.h"

namespace brenmox {
namespace {

TEST(BmxHtmlText, TagsDropAndEntitiesDecode) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"M&uuml;ller", u"M\u00fcller"},
      {u"x &lt; y &foo; z", u"x < y &foo; z"},
      {u"<b>fett</b>", u"fett"},
      {u"&AElig;ra &aelig; &szlig; &Aelig;x", u"\u00c6ra \u00e6 \u00df &Aelig;x"},
      {u"&copy;&AMP;&quot;&gt;&reg;&trade;&nbsp;.", u"\u00a9&\">\u00ae\u2122 ."},
      {u"&#65;&#321;&#x41;", u"AA&#x41;"},
      {u"&Ouml;&oslash;&Aring;&ntilde;&eacute;&Egrave;&ocirc;&cslash;", u"\u00d6\u00f8\u00c5\u00f1\u00e9\u00c8\u00f4\u00a2"},
      {u"&Euml;", u"E"},
      {u"a & b &", u"a & b &"},
      {u"&amp", u"&"},
      {u"open <tag never closed", u"open "},
      {u"\u0416\u4e2d &lt;", u"\u0416\u4e2d <"},
      {u"", u""},
  };
  for (const auto& [html, plain] : cases) {
    std::u16string text = html;
    ConvertHTMLW(text);
    EXPECT_EQ(text, plain) << platform::WideToUtf8(html);
  }
}

TEST(BmxHtmlText, EntityCodesAgreeWithTheWindows1252Letters) {
  const std::vector<std::pair<std::u16string, int>> cases = {
      {u"Auml", 196}, {u"AUML", 196}, {u"ouml", 246}, {u"aring", 229}, {u"Oslash", 216}, {u"Ntilde", 209},
      {u"Uacute", 218}, {u"ugrave", 249}, {u"Icirc", 206}, {u"ae" u"lig", 230}, {u"szlig", 223},
      {u"sxlig", 0},  {u"#256", 0},     {u"#", 63},       {u"", 63},         {u"bogus", 63},   {u"LT", 60},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(DecodeHtmlEntity(name), code) << platform::WideToUtf8(name);
}

TEST(BmxStopWords, OneWordALineIgnoringCaseAndDuplicates) {
  TBmxStopWords words = ParseContraIndex("der\r\ndie\nDER\n\n" + std::string(300, 'x') + "\n");
  EXPECT_EQ(words.GetCount(), 3u);
  EXPECT_TRUE(words.Contains(std::string_view("Der")));
  EXPECT_TRUE(words.Contains(u"DIE"));
  EXPECT_FALSE(words.Contains(std::string_view("das")));
  EXPECT_TRUE(words.Contains(std::string(255, 'X')));
  TMrvMemoryFileSystem fs;
  fs.ForcePath("\\stop\\");
  const int32_t h = fs.CreateFile("\\stop\\words.txt");
  const std::string content = "und\noder";
  fs.FileWrite(h, 0, content.data(), int32_t(content.size()));
  fs.CloseFile(h);
  EXPECT_EQ(ReadContraIndex(&fs, "\\stop\\words.txt").GetCount(), 2u);
  EXPECT_EQ(ReadContraIndex(&fs, "\\stop\\missing.txt").GetCount(), 0u);
  EXPECT_EQ(ReadContraIndex(&fs, "").GetCount(), 0u);
  EXPECT_EQ(ReadContraIndex(nullptr, "x").GetCount(), 0u);
}

}  // namespace
}  // namespace brenmox
