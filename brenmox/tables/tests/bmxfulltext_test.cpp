/*
 * Checks the text side of full-text search: HTML turned into plain text, stop words read from a
 * string or a file, and search expressions evaluated into a bit array. The tests are mostly tables
 * of input and expected output. For the searches, TWordList supplies words and their record links
 * from memory; the evaluator asks it for matching words, then for the links of each, and Bits
 * turns the outcome into record numbers.
 */
#include "brenmox/tables/bmxfulltext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/text.h"

namespace brenmox {
namespace {

TEST(BmxHtmlText, TagsDropAndEntitiesDecode) {
  // An unknown entity stays as written, an ampersand that starts no entity stays too, and a tag
  // that never closes swallows the rest of the text. Numeric entities keep only the low byte: 321
  // - 256 = 65, which is A.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"M&uuml;ller", u"M\u00fcller"},
      {u"x &lt; y &foo; z", u"x < y &foo; z"},
      {u"<b>fett</b>", u"fett"},
      {u"&AElig;ra &aelig; &szlig; &Aelig;x", u"\u00c6ra \u00e6 \u00df &Aelig;x"},
      {u"&copy;&AMP;&quot;&gt;&reg;&trade;&nbsp;.", u"\u00a9&\">\u00ae\u2122 ."},
      {u"&#65;&#321;&#x41;", u"AA&#x41;"},
      {u"&Ouml;&oslash;&Aring;&ntilde;&eacute;&Egrave;&ocirc;&cslash;",
       u"\u00d6\u00f8\u00c5\u00f1\u00e9\u00c8\u00f4\u00a2"},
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
  // The case of the first letter picks the capital or the small letter, so AUML gives 196 like
  // Auml. An empty or unknown name gives 63, the question mark, and #256 wraps to 0.
  const std::vector<std::pair<std::u16string, int>> cases = {
      {u"Auml", 196}, {u"AUML", 196}, {u"ouml", 246}, {u"aring", 229}, {u"Oslash", 216}, {u"Ntilde", 209},
      {u"Uacute", 218}, {u"ugrave", 249}, {u"Icirc", 206}, {u"ae" u"lig", 230}, {u"szlig", 223},
      {u"sxlig", 0},  {u"#256", 0},     {u"#", 63},       {u"", 63},         {u"bogus", 63},   {u"LT", 60},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(DecodeHtmlEntity(name), code) << platform::WideToUtf8(name);
}

TEST(BmxStopWords, OneWordALineIgnoringCaseAndDuplicates) {
  // Three words remain: der, die and the long one. DER repeats der, the empty line adds nothing,
  // and the 300 letters are cut to 255, which is why 255 capital X are found below.
  TBmxStopWords words = ParseContraIndex("der\r\ndie\nDER\n\n" + std::string(300, 'x') + "\n");
  EXPECT_EQ(words.GetCount(), 3u);
  EXPECT_TRUE(words.Contains(std::string_view("Der")));
  EXPECT_TRUE(words.Contains(u"DIE"));
  EXPECT_FALSE(words.Contains(std::string_view("das")));
  EXPECT_TRUE(words.Contains(std::string(255, 'X')));
  TMrvMemoryFileSystem fs;
  fs.ForcePath("\\stop\\");
  const int32_t h = fs.CreateFile("\\stop\\words.txt");
  // The last word has no line end and still counts.
  const std::string content = "und\noder";
  fs.FileWrite(h, 0, content.data(), int32_t(content.size()));
  fs.CloseFile(h);
  EXPECT_EQ(ReadContraIndex(&fs, "\\stop\\words.txt").GetCount(), 2u);
  // A missing file, an empty name or no file system at all gives an empty list, not a failure.
  EXPECT_EQ(ReadContraIndex(&fs, "\\stop\\missing.txt").GetCount(), 0u);
  EXPECT_EQ(ReadContraIndex(&fs, "").GetCount(), 0u);
  EXPECT_EQ(ReadContraIndex(nullptr, "x").GetCount(), 0u);
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// Words with the records they are linked to (weight 1 unless given).
class TWordList : public IBmxClassicWords {
public:
  struct TWord {
    std::u16string Text;
    std::vector<std::pair<int32_t, int16_t>> Links;
  };
  explicit TWordList(std::vector<TWord> words) : Words(std::move(words)) {}
  void ForEachWord(std::u16string_view, std::u16string_view pattern,
                   const std::function<void(int32_t)>& visit) override {
    // Word ids are the position plus 1, and ForEachLink takes the 1 off again, so it must be given
    // only ids that came from here; 0 would index outside Words.
    for (std::size_t i = 0; i < Words.size(); ++i)
      if (MatchW(Words[i].Text, pattern, false, u'?', u'*', 0)) visit(int32_t(i + 1));
  }
  void ForEachLink(int32_t wordId, const std::function<void(int32_t, int16_t)>& visit) override {
    for (const auto& [record, weight] : Words[std::size_t(wordId) - 1].Links) visit(record, weight);
  }

private:
  std::vector<TWord> Words;
};

std::vector<int32_t> Bits(const TBmxBitArray& bits) {
  std::vector<int32_t> out;
  // Bit 0 stands for record 1, hence the shift by one.
  for (int32_t i = 0; i < bits.GetSize(); ++i)
    if (bits.TestBit(i)) out.push_back(i + 1);
  return out;
}

TEST(BmxClassicSearch, GrammarOfAndOrNotAndBrackets) {
  TWordList words({{u"a", {{1, 1}, {2, 1}, {3, 1}}},
                   {u"b", {{2, 1}, {4, 1}}},
                   {u"c", {{3, 1}, {5, 1}}},
                   {u"Daten", {{6, 1}}},
                   {u"datenbank", {{7, 1}}},
                   {u"dat", {{8, 2}}},
                   {u"x_1", {{9, 3}, {12, 1}}}});
  struct Case {
    std::u16string Text;
    std::u16string Operators;
    int16_t Weight;
    // The number of hits, or a BmxFt code if the text doesn't parse. Hits may hold records even
    // then: "(a" reports the missing bracket but leaves the records of a.
    int32_t Result;
    std::vector<int32_t> Hits;
  };
  // The comma (and) binds tighter than the plus (or): a,b+c is {2} joined with {3, 5}, while
  // (a+b),c cuts {1, 2, 3, 4} down to {3}. A minus takes records away, with or without a comma
  // before it. Nesting works to 100 brackets; at 101 the search fails and sets no hits.
  const std::vector<Case> cases = {
      {u"a,b+c", u"", 0, 3, {2, 3, 5}},
      {u"a-b", u"", 0, 2, {1, 3}},
      {u"a,-b", u"", 0, 2, {1, 3}},
      {u"(a+b),c", u"", 0, 1, {3}},
      {u" ( a + b ) , c ", u"", 0, 1, {3}},
      {u"a&b|c", u"&|!", 0, 3, {2, 3, 5}},
      {u"a!b", u"&|!", 0, 2, {1, 3}},
      {u"Dat*", u"", 0, 3, {6, 7, 8}},
      {u"DAT", u"", 0, 1, {8}},
      {u"dat?n", u"", 0, 1, {6}},
      {u"dat*", u"", 2, 1, {8}},
      {u"x_1", u"", 0, 1, {9}},  // record 12 lies beyond the result
      {u"(a", u"", 0, BmxFtMissingBracket, {1, 2, 3}},
      {u"a)", u"", 0, BmxFtTextAfterSearch, {1, 2, 3}},
      {u"a b", u"", 0, BmxFtTextAfterSearch, {1, 2, 3}},
      {u"", u"", 0, 0, {}},
      {u"(", u"", 0, BmxFtMissingBracket, {}},
      {u"nothing+a", u"", 0, 3, {1, 2, 3}},
      {std::u16string(100, u'(') + u"a" + std::u16string(100, u')'), u"", 0, 3, {1, 2, 3}},
      {std::u16string(101, u'(') + u"a" + std::u16string(101, u')'), u"", 0, BmxFtMissingBracket, {}},
  };
  for (const Case& k : cases) {
    TBmxClassicSearchOptions options;
    // Underscore and digits must be named as word characters for x_1 to be read as one word.
    options.ExtraWordCharacters = u"_0123456789";
    // The characters stand for and, or, not in this order, as in "&|!".
    options.SetOperators(k.Operators);
    // Links below this weight drop out: with 2, dat* keeps record 8 and loses 6 and 7, whose
    // weight is 1.
    options.WeightFilter = k.Weight;
    // A new array for each case, so no hits carry over from the one before.
    TBmxBitArray bits(10, false);
    EXPECT_EQ(EvaluateClassicSearch(k.Text, options, words, bits), k.Result) << platform::WideToUtf8(k.Text);
    EXPECT_EQ(Bits(bits), k.Hits) << platform::WideToUtf8(k.Text);
  }
}

}  // namespace
}  // namespace brenmox
