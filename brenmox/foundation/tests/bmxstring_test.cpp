/*
 * Pins down the results of the text helpers: collation, wildcard matching, case and code page
 * conversion, HTML, keys, numbers, positions and length-prefixed wide texts. Most tests run tables
 * of inputs and exact results, because stored indexes and texts depend on them. Where a table is
 * not enough, the results are checked against a rule: the collation must be a true order, the
 * matcher must agree with ReferenceMatch, and the wide functions must agree with the 8-bit ones.
 * Narrow texts are Windows-1252 unless a function works on OEM bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox {
namespace {

// Texts below are Windows-1252 bytes; "\xE4" "b" keeps a hex escape from
// swallowing the next letter.

struct CollationCase {
  std::string A;
  std::string B;
  TStrCmpOptions Options;
  int32_t Expected;
};

TEST(BmxCollation, OrdersTextsAsStoredIndexesExpect) {
  // Umlauts read as their base letter and sharp s as "ss". Folding decides only when the texts
  // otherwise read alike and are equally long: "Muller" comes before "M\xFCller", which still
  // comes before "Mullers". A trailing star stands for any rest only with scoPartialCompare.
  // Character 127 sorts behind the others, and a caret counts as a blank.
  const CollationCase cases[] = {
      {"abc", "ABC", 0, 0},
      {"Stra\xDF" "e", "Strasse", 0, 0},
      {"Stra\xDF" "e", "STRASSE", 0, 0},
      {"\xDF", "s", 0, 1},
      {"\xDF", "sa", 0, 1},
      {"Muller", "M\xFCller", 0, -1},
      {"M\xFCller", "Mullers", 0, -1},
      {"M\xFCller", "Muller", 0, 1},
      {"\xE4", "a", 0, 1},
      {"a", "\xE4", 0, -1},
      {"\xE4", "\xE1", 0, 0},  // both folded at the same place
      {"Mueller", "Mue*", scoPartialCompare, 0},
      {"Mueller", "Mue", scoPartialCompare, 1},
      {"Mu", "Mue*", scoPartialCompare, -1},
      {"Mueller", "Mue*", 0, 1},
      {"a", "B", scoCaseSensitive, 1},
      {"a", "B", 0, -1},
      {"\xE9", "E", scoCaseSensitive, 1},
      {"\xE9", "e", scoCaseSensitive, 1},
      {"\x7F", "z", 0, 1},
      {"\x7F", "\xFF", 0, 1},
      {"\x7F", "\xFE", 0, 1},
      {"a^b", "a b", 0, 0},
      {"Ma\xDF", "Mas", scoSUmlautIsNotSS, 1},  // one "s", but folded
      {"Ma\xDF", "Mass", scoSUmlautIsNotSS, -1},
      {"", "", 0, 0},
      {"", "a", 0, -1},
  };
  for (const CollationCase& c : cases) {
    EXPECT_EQ(StrCmpL(c.A.data(), c.B.data(), static_cast<int32_t>(c.A.size()),
                      static_cast<int32_t>(c.B.size()), c.Options),
              c.Expected)
        << c.A << " / " << c.B << " options " << int(c.Options);
    // The wide collation agrees on texts of the 8-bit range.
    const std::u16string a(c.A.begin(), c.A.end()), b(c.B.begin(), c.B.end());
    std::u16string wa, wb;
    // The detour through unsigned char keeps 0xE4 from being sign-extended to 0xFFE4 where char is
    // signed.
    for (unsigned char ch : c.A) wa += static_cast<char16_t>(ch);
    for (unsigned char ch : c.B) wb += static_cast<char16_t>(ch);
    const int32_t wide = StrCmpU(wa.data(), wb.data(), static_cast<int32_t>(wa.size()),
                                 static_cast<int32_t>(wb.size()), c.Options);
    EXPECT_EQ(wide, c.Expected) << "wide " << c.A << " / " << c.B;
  }
}

// Indexes are searched with this order: it must be one. Texts made of
// letters that fold, letters that differ in case and sharp s, where texts
// read alike and only the places of their folded letters tell them apart.
TEST(BmxCollation, IsAnOrderOverTextsWithSharpSAndFoldedLetters) {
  // Texts of one to three pieces: 7 + 49 + 343 = 399 in all.
  const char* const pieces[] = {"a", "A", "\xE4", "\xC4", "\xDF", "s", "S"};
  std::vector<std::string> texts;
  for (const char* a : pieces) {
    texts.push_back(a);
    for (const char* b : pieces) {
      texts.push_back(std::string(a) + b);
      for (const char* c : pieces) texts.push_back(std::string(a) + b + c);
    }
  }
  for (const TStrCmpOptions options : {TStrCmpOptions(0), TStrCmpOptions(scoCaseSensitive)}) {
    for (const bool wide : {false, true}) {
      const std::size_t n = texts.size();
      // Each pair is compared once and kept at i * n + j, since the loops over three texts below
      // would otherwise repeat the comparisons many times over.
      std::vector<int8_t> order(n * n);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          const std::string& a = texts[i];
          const std::string& b = texts[j];
          int32_t r;
          if (wide) {
            std::u16string wa, wb;
            for (unsigned char ch : a) wa += static_cast<char16_t>(ch);
            for (unsigned char ch : b) wb += static_cast<char16_t>(ch);
            r = StrCmpU(wa.data(), wb.data(), int32_t(wa.size()), int32_t(wb.size()), options);
          } else {
            r = StrCmpL(a.data(), b.data(), int32_t(a.size()), int32_t(b.size()), options);
          }
          order[i * n + j] = int8_t(r < 0 ? -1 : r > 0 ? 1 : 0);
        }
      int failures = 0;
      // Stops after five failures, as one broken rule would otherwise report thousands of triples.
      for (std::size_t i = 0; i < n && failures < 5; ++i)
        for (std::size_t j = 0; j < n && failures < 5; ++j) {
          const int8_t ij = order[i * n + j];
          // Swapping the texts must swap the sign. For i equal to j this also demands that a text
          // equals itself.
          if (ij != -order[j * n + i]) {
            ADD_FAILURE() << texts[i] << " / " << texts[j] << " both ways";
            ++failures;
          }
          // Just the pairs with a <= b matter here; the reversed ones are covered when i and j
          // change places.
          if (ij > 0) continue;
          for (std::size_t k = 0; k < n && failures < 5; ++k) {
            const int8_t jk = order[j * n + k];
            if (jk > 0) continue;
            // a <= b and b <= c: a <= c, and a < c unless all three are equal.
            const int8_t ik = order[i * n + k];
            // With a < b and b = c, a result of a = c is a failure too: a search in an index could
            // then end at different places.
            if (ik > 0 || (ik == 0 && (ij != 0 || jk != 0))) {
              ADD_FAILURE() << texts[i] << " / " << texts[j] << " / " << texts[k] << (wide ? " wide" : "")
                            << " options " << int(options);
              ++failures;
            }
          }
        }
    }
  }
}

TEST(BmxCollation, WideCharacter127SortsAfterEveryOtherCharacter) {
  const char16_t del[] = u"\x7F";
  const char16_t high[] = u"\xFFFE";
  // Even the unit 0xFFFE comes before 127, so the special place of 127 is not limited to the 8-bit
  // range.
  EXPECT_EQ(StrCmpU(del, high, 1, 1, 0), 1);
}

TEST(BmxCollation, OemComparisonLeavesItsArgumentsAlone) {
  // 0xC4 is a box line in CP850 that has no way back from ANSI.
  const std::string a = "\x84\xC4";  // a-umlaut, box line
  const std::string b = "a-";
  // In ANSI the box line turns into "-", so both texts read "a-" and the folded letter in the
  // first decides.
  EXPECT_EQ(StrCmpIOem(a, b), 1);
  // Converting a in place and back would have lost the box line, so the comparison must work on
  // copies.
  EXPECT_EQ(a, "\x84\xC4");
}

TEST(BmxCollation, XStringsCompareUnitByUnit) {
  auto x = [](std::u16string s) {
    // Two bytes of length, then two bytes for each unit.
    std::vector<uint8_t> b(2 + 2 * s.size());
    XStrPLCopy(b.data(), s, 1000);
    return b;
  };
  EXPECT_EQ(XStrIComp(x(u"ab").data(), x(u"ab").data()), 0);
  EXPECT_EQ(XStrIComp(x(u"ab").data(), x(u"abc").data()), -1);
  // The first differing unit decides before the length does.
  EXPECT_EQ(XStrIComp(x(u"b").data(), x(u"abc").data()), 1);
  EXPECT_EQ(XStrIComp(x(u"a").data(), x(u"A").data()), 1);  // no case folding
}

struct MatchCase {
  std::string Text;
  std::string Pattern;
  bool Expected;
};

TEST(BmxMatch, MatchesWildcardsIgnoringCase) {
  // An empty pattern accepts any text. When the text is used up, a single trailing star may be
  // left over but not two, so "a" fails against "a**" while "ab" passes, its b taken by the first
  // star.
  const MatchCase cases[] = {
      {"Datei.txt", "*.TXT", true},
      {"a", "a*", true},
      {"a", "a**", false},
      {"ab", "a**", true},
      {"", "", true},
      {"anything", "", true},
      {"", "*", true},
      {"", "?", false},
      {"abc", "a?c", true},
      {"abc", "a?d", false},
      {"abc", "*b*", true},
      {"abc", "*d*", false},
      {"abcabd", "*ab?", true},
      {"M\xFC" "ller", "M\xDC*", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"x.tar.gz", "*.gz", true},
      {"x.tar.gz", "*.tar", false},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(Match(c.Text, c.Pattern), c.Expected) << c.Text << " ~ " << c.Pattern;
}

TEST(BmxMatch, EscapedWildcardMatchesOnlyItself) {
  for (bool caseSensitive : {false, true}) {
    // The doubled backslash is C++ spelling: the matcher sees \*x, in which the star is an
    // ordinary character.
    EXPECT_TRUE(MatchW(u"*x", u"\\*x", caseSensitive, u'?', u'*', u'\\'));
    EXPECT_FALSE(MatchW(u"ax", u"\\*x", caseSensitive, u'?', u'*', u'\\'));
  }
  EXPECT_FALSE(MatchW(u"ab", u"a\\", false, u'?', u'*', u'\\'));  // dangling escape
  // With 0 as the last argument no escape character is in use.
  EXPECT_FALSE(MatchW(u"A", u"a", true, u'?', u'*', 0));
  EXPECT_TRUE(MatchW(u"A", u"a", false, u'?', u'*', 0));
}

// The matcher as plainly described: try every continuation of a wildcard.
bool ReferenceMatch(const std::u16string& t, size_t i, const std::u16string& p, size_t j) {
  for (;;) {
    // At the end of the text the pattern must be used up as well, or have one star left. Two stars
    // fail, as in the table above.
    if (i == t.size()) return j == p.size() || (j + 1 == p.size() && p[j] == u'*');
    if (j == p.size()) return false;
    if (p[j] == u'\\') {
      // An escape needs a following character, and that one must equal the text exactly, even if
      // it is a wildcard.
      if (j + 1 >= p.size() || p[j + 1] != t[i]) return false;
      ++i;
      j += 2;
    } else if (p[j] == u'*') {
      if (j + 1 == p.size()) return true;
      // Runs up to and including the end of the text, so the star may take nothing or everything
      // that is left.
      for (size_t k = i; k <= t.size(); ++k) {
        if (ReferenceMatch(t, k, p, j + 1)) return true;
      }
      return false;
    } else {
      if (p[j] != u'?' && p[j] != t[i]) return false;
      ++i;
      ++j;
    }
  }
}

TEST(BmxMatch, AgreesWithExhaustiveBacktrackingOnRandomPatterns) {
  std::mt19937 random(4242);
  const char16_t textAlphabet[] = u"ab*\\";
  const char16_t patternAlphabet[] = u"ab?*\\";
  for (int round = 0; round < 20000; ++round) {
    std::u16string text, pattern;
    // Texts of 0 to 7 characters keep the exhaustive search short.
    for (size_t n = random() % 8; n > 0; --n) text += textAlphabet[random() % 4];
    // At least one character: ReferenceMatch would refuse a non-empty text for an empty pattern,
    // which the table above accepts for Match.
    for (size_t n = 1 + random() % 7; n > 0; --n) pattern += patternAlphabet[random() % 5];
    ASSERT_EQ(MatchW(text, pattern, true, u'?', u'*', u'\\'), ReferenceMatch(text, 0, pattern, 0))
        << std::string(text.begin(), text.end()) << " ~ " << std::string(pattern.begin(), pattern.end());
  }
}

TEST(BmxMatch, ManyWildcardsOnALongTextFinishQuickly) {
  // No b exists, so the match fails at the very end. Trying the 30 inner stars at each place among
  // 5000 letters would practically never finish.
  const std::u16string text(5000, u'a');
  std::u16string pattern;
  for (int i = 0; i < 30; ++i) pattern += u"*a";
  pattern += u"*b";
  EXPECT_FALSE(MatchW(text, pattern, true, u'?', u'*', 0));
}

TEST(BmxCase, ConvertsWindows1252LettersBothWays) {
  EXPECT_EQ(Caps('a'), 'A');
  EXPECT_EQ(Caps('\xE4'), '\xC4');
  EXPECT_EQ(Caps('\xFF'), '\x9F');
  EXPECT_EQ(Caps('\xF7'), '\xF7');  // division sign
  EXPECT_EQ(Caps('\xDF'), '\xDF');
  EXPECT_EQ(Caps('\x9A'), '\x9A');  // s caron has no place in this table
  EXPECT_EQ(LoChar('\x9F'), '\xFF');
  EXPECT_EQ(LoChar('\xD7'), '\xD7');  // multiplication sign
  EXPECT_EQ(CapsW(u'\x0101'), u'\x0101');
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // Only letters that Caps changes must come back; a capital stays as it is in Caps but changes
    // in LoChar.
    if (Caps(ch) != ch) {
      EXPECT_EQ(LoChar(Caps(ch)), ch) << c;
    }
  }
  // The wide forms agree with the code page's own: y with diaeresis has
  // its capital at U+0178 (0x9F in the code page), never at the control
  // character U+009F.
  EXPECT_EQ(CapsW(u'\x00FF'), u'\x0178');
  EXPECT_EQ(LoCharW(u'\x0178'), u'\x00FF');
  EXPECT_EQ(CapsW(u'\x009F'), u'\x009F');
  EXPECT_EQ(LoCharW(u'\x009F'), u'\x009F');
  EXPECT_EQ(ToUpperW(u"\u00FFes"), u"\u0178ES");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const char16_t wide = platform::AnsiCharToWide(static_cast<uint8_t>(c));
    // Converting the byte and then widening it must give the same as widening first, which ties
    // CapsW to the 8-bit table for all 256 bytes.
    EXPECT_EQ(CapsW(wide), platform::AnsiCharToWide(static_cast<uint8_t>(Caps(ch)))) << c;
    EXPECT_EQ(LoCharW(wide), platform::AnsiCharToWide(static_cast<uint8_t>(LoChar(ch)))) << c;
  }
  // Sharp s stays a single character in capitals, so the length does not change.
  EXPECT_EQ(ToUpperL("stra\xDF" "e \xE4"), "STRA\xDF" "E \xC4");
  EXPECT_EQ(ToLowerW(u"\x00C4X"), u"\x00E4x");
  // FirstLetter takes umlauts and sharp s but neither digits nor e acute; Letter below also
  // accepts digits, "@" and "-".
  EXPECT_TRUE(FirstLetter('\xFC'));
  EXPECT_TRUE(FirstLetter('\xDF'));
  EXPECT_FALSE(FirstLetter('1'));
  EXPECT_FALSE(FirstLetter('\xE9'));
  EXPECT_TRUE(Letter('1'));
  EXPECT_TRUE(Letter('@'));
  EXPECT_TRUE(Letter('-'));
  EXPECT_FALSE(Letter(' '));
  // Four characters, of which the tab and \x01 are control characters and do not count.
  EXPECT_EQ(l_length("a\tb\x01"), 2);
}

TEST(BmxCodePages, AnsiAndOemTablesFollowTheCodePagesAndTheirLookAlikes) {
  // The listed look-alikes, everything else paired through the platform's
  // code page tables.
  const std::pair<int, int> ansiLookAlikes[] = {
      {0x80, 0x5F}, {0x81, 0x5F}, {0x82, 0x27}, {0x84, 0x22}, {0x85, 0x2E}, {0x86, 0xC5},
      {0x87, 0xCE}, {0x88, 0x5E}, {0x89, 0x25}, {0x8A, 0x53}, {0x8B, 0x3C}, {0x8C, 0x4F},
      {0x8D, 0x5F}, {0x8E, 0x5A}, {0x8F, 0x5F}, {0x90, 0x5F}, {0x91, 0x27}, {0x92, 0x27},
      {0x93, 0x22}, {0x94, 0x22}, {0x95, 0x07}, {0x96, 0x2D}, {0x97, 0x2D}, {0x98, 0x7E},
      {0x99, 0x54}, {0x9A, 0x73}, {0x9B, 0x3E}, {0x9C, 0x6F}, {0x9D, 0x5F}, {0x9E, 0x7A},
      {0x9F, 0x59}, {0xFF, 0xFF}};
  const std::pair<int, int> oemLookAlikes[] = {
      {0x0F, 0xA4}, {0x14, 0xB6}, {0x15, 0xA7}, {0xB0, 0xA6}, {0xB1, 0xA6}, {0xB2, 0xA6},
      {0xB3, 0xA6}, {0xB4, 0xA6}, {0xB9, 0xA6}, {0xBA, 0xA6}, {0xBB, 0x2B}, {0xBC, 0x2B},
      {0xBF, 0x2B}, {0xC0, 0x2B}, {0xC1, 0x2D}, {0xC2, 0x2D}, {0xC3, 0x2B}, {0xC4, 0x2D},
      {0xC5, 0x2B}, {0xC8, 0x2B}, {0xC9, 0x2B}, {0xCA, 0x2D}, {0xCB, 0x2D}, {0xCC, 0xA6},
      {0xCD, 0x2D}, {0xCE, 0x2B}, {0xD5, 0x69}, {0xD9, 0x2B}, {0xDA, 0x2B}, {0xDB, 0xA6},
      {0xDC, 0x5F}, {0xDF, 0xAF}, {0xF2, 0x3D}, {0xFE, 0xA6}, {0xFF, 0xFF}};
  int ansiExpected[256], oemExpected[256];
  // -1 marks a character without a listed look-alike; the loop checks those through their Unicode
  // values instead.
  for (int i = 0; i < 256; ++i) ansiExpected[i] = oemExpected[i] = -1;
  for (auto [from, to] : ansiLookAlikes) ansiExpected[from] = to;
  for (auto [from, to] : oemLookAlikes) oemExpected[from] = to;
  for (int c = 0; c < 256; ++c) {
    const uint8_t oem = static_cast<uint8_t>(CharToOem(static_cast<char>(c)));
    const uint8_t ansi = static_cast<uint8_t>(CharToAnsi(static_cast<char>(c)));
    if (ansiExpected[c] >= 0) {
      EXPECT_EQ(oem, ansiExpected[c]) << "ANSI " << c;
    } else {
      // Compared as Unicode, because the same character has different byte values in the two code
      // pages.
      EXPECT_EQ(platform::OemCharToWide(oem), platform::AnsiCharToWide(static_cast<uint8_t>(c))) << "ANSI " << c;
    }
    if (oemExpected[c] >= 0) {
      EXPECT_EQ(ansi, oemExpected[c]) << "OEM " << c;
    } else {
      EXPECT_EQ(platform::AnsiCharToWide(ansi), platform::OemCharToWide(static_cast<uint8_t>(c))) << "OEM " << c;
    }
  }
  // A few pairs as CP850 charts print them.
  EXPECT_EQ(ConvertToOemL("\xE4\xC4\xDF\xE9\xFC"), "\x84\x8E\xE1\x82\x81");
  EXPECT_EQ(ConvertToAnsiL("\x84\x8E\xE1\x82\x81"), "\xE4\xC4\xDF\xE9\xFC");
  // The euro sign has no place in the OEM page and becomes an underscore, 0x5F; A umlaut moves
  // from 0xC4 to 0x8E.
  std::string inPlace = "\x80\xC4";
  ConvertToOem(inPlace);
  EXPECT_EQ(inPlace, "\x5F\x8E");
  // An array, not a pointer to a literal, because the conversion writes into it.
  char buffer[] = "\xE4x";
  ConvertToOemP(buffer);
  EXPECT_STREQ(buffer, "\x84x");
  // The wide form keeps the OEM byte value in the unit, so U+00E4 becomes U+0084; the euro sign,
  // U+20AC, is left alone.
  EXPECT_EQ(ConvertToOemW(u"\x00E4\x20AC"), u"\x0084\x20AC");
}

TEST(BmxHtml, EscapesCharactersByNameOrNumber) {
  // Characters with a name use it, others from 128 up appear as numbers: 195 gives "&#195;". The
  // apostrophe stays as it is.
  const std::pair<int, const char*> cases[] = {
      {200, "&Egrave;"}, {128, "&#128;"}, {65, "A"},       {162, "&cent;"},   {34, "&quot;"},
      {38, "&amp;"},     {60, "&lt;"},    {62, "&gt;"},    {169, "&copy;"},   {198, "&AElig;"},
      {230, "&aelig;"},  {223, "&szlig;"}, {195, "&#195;"}, {252, "&uuml;"},  {255, "&#255;"},
      {39, "'"},
  };
  for (auto [c, html] : cases) EXPECT_EQ(CharToHtml(static_cast<char>(c)), html) << c;
  EXPECT_EQ(CharToHtmlW(u'\x20AC'), u"\x20AC");
  std::u16string s = u"<a & b>";
  // The second argument lists characters to leave alone: the angle brackets stay, the ampersand is
  // replaced.
  ToHTMLW(s, u"<>");
  EXPECT_EQ(s, u"<a &amp; b>");
  std::string l = "\xE4<\x80";
  ToHTMLL(l, "");
  EXPECT_EQ(l, "&auml;&lt;\x80");  // the euro sign is no Latin-1 character
}

TEST(BmxTexts, BuildsKeysAndLiterals) {
  // Keys are not padded to four characters, and the first letter's code does not swallow the next
  // one. "Lloyd" keeps its second l as 4 and d as 3, giving L43. In "Tymczak" m is 5, c and z
  // share one 2, and k after the vowel adds another: T522. "Pfister" stops at four characters,
  // P123.
  const std::pair<std::u16string, std::u16string> soundex[] = {
      {u"Robert", u"R163"}, {u"Pfister", u"P123"}, {u"", u""},         {u"a", u"A"},
      {u"Tymczak", u"T522"}, {u"Lloyd", u"L43"},    {u"Gau\x00DF", u"G2"}, {u"Abba", u"A1"},
  };
  for (const auto& [text, key] : soundex) {
    EXPECT_EQ(Soundex(text), key) << std::string(text.begin(), text.end());
  }

  // Single quotes are the rule, double quotes serve texts that contain an apostrophe. With both
  // kinds inside, the text is split before the double quote and the two literals are joined with a
  // plus sign.
  const std::pair<std::u16string, std::u16string> literals[] = {
      {u"", u"''"},
      {u"abc", u"'abc'"},
      {u"it's \"x\"", u"\"it's \"+'\"x\"'"},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"a'b'c", u"\"a'b'c\""},
  };
  for (const auto& [text, literal] : literals) EXPECT_EQ(MakeEasyString(text), literal);

  std::string name = "Gr\xF6\xDF" "e-Ma\xDF";
  UmlauteEliminieren(name);
  // The sharp s inside the text becomes SS, the one at the end a single S; the hyphen disappears.
  EXPECT_EQ(name, "GrOESSeMaS");
  EXPECT_EQ(ZahlString(123), "one*two*three");
  EXPECT_EQ(ZahlString(-45), "four*five");
  EXPECT_EQ(ZahlString(0), "zero");
  // The magnitude 2147483648 does not fit into 32 bits, so the sign cannot simply be removed by
  // negating an int32_t.
  EXPECT_EQ(ZahlString(INT32_MIN), "two*one*four*seven*four*eight*three*six*four*eight");
  const std::string random = RandomString(12);
  EXPECT_EQ(random.size(), 12u);
  for (char c : random) EXPECT_TRUE(c >= 'a' && c <= 'z');

  std::string sw = "A^B^C";
  // The part before the first caret moves behind the rest: A^B^C becomes B^C^A.
  SwitchString(sw);
  EXPECT_EQ(sw, "B^C^A");
  std::vector<uint8_t> x(2 + 2 * 3);
  XStrPLCopy(x.data(), u"a^b", 3);
  SwitchStringX(x.data());
  EXPECT_EQ(XStrPas(x.data()), u"b^a");

  std::string t = "aaa";
  // The search goes on behind the inserted text, so three letters become six. Looking again at
  // what was inserted would never end.
  Tausch(t, "a", "aa");
  EXPECT_EQ(t, "aaaaaa");
  // An empty search text changes nothing.
  Tausch(t, "", "x");
  EXPECT_EQ(t, "aaaaaa");
  std::u16string w = u"\x0100-\x0101-";
  TauschW(w, u"\x0101", u"z");
  EXPECT_EQ(w, u"\x0100-z-");  // characters beyond the code page are not confused
}

TEST(BmxNumbers, FormatsNumbersWithoutTheLocale) {
  EXPECT_EQ(StrForm(1234567.891, 0, 2, ',', ' ', '.'), "1,234,567.89");
  EXPECT_EQ(StrForm(-123.4, 0, 1, ',', ' ', '.'), "-123.4");
  EXPECT_EQ(StrForm(-1234.5, 0, 1, '.', ' ', ','), "-1.234,5");
  // Width 10 is filled up with six stars, and 0 as separator means no grouping. 1234.5 without
  // decimals gives 1234, not 1235.
  EXPECT_EQ(StrForm(1234.5, 10, 0, 0, '*', ','), "******1234");
  // Fewer decimals come back than the 15 asked for, so the count is limited.
  EXPECT_EQ(StrForm(1.5, 6, 15, 0, ' ', '.'), "1.50000000000");
  EXPECT_EQ(NumToStr(42, 5), "42   ");
  // The width is limited as well: the result is shorter than the 20 asked for.
  EXPECT_EQ(NumToStr(-7, 20), "-7        ");
  EXPECT_EQ(BmxFloatToStr(2.5, 3), "2.500");
  // A negative count of decimals gives as many as the number needs.
  EXPECT_EQ(BmxFloatToStr(1234.5, -1), "1234.5");
  char buffer[8];
  // Seven characters and the closing zero fill the eight bytes exactly.
  BmxFloatToPChar(buffer, 7, 3.25);
  EXPECT_STREQ(buffer, "3.25000");

  // No exponent and no trailing zeros, even for 1e20.
  const std::pair<double, const char*> real[] = {
      {2.0, "2"}, {2.345, "2.345"}, {-0.5, "-0.5"}, {1e20, "100000000000000000000"},
      {123456.125, "123456.125"}, {0.1, "0.1"},
  };
  for (auto [x, text] : real) EXPECT_EQ(RealStr(x), text) << x;

  int64_t n = 0;
  EXPECT_EQ(StringToInt(u" -42", n), 0);
  EXPECT_EQ(n, -42);
  EXPECT_EQ(StringToInt(u"4x", n), -1);
  // A refused text leaves the variable at its earlier value.
  EXPECT_EQ(n, -42);
  // Short texts of ASCII and others alike: blanks before the number only,
  // one sign, the 64-bit range, no character that only looks like a digit.
  struct IntCase {
    // The row with a zero character between 1 and 2 passes its length of 3, since a plain literal
    // would end at the zero and read as a valid 1.
    std::u16string Text;
    int32_t Result;
    int64_t Value;
  } ints[] = {
      {u"0", 0, 0},
      {u"\t+17", 0, 17},
      {u"-9223372036854775808", 0, INT64_MIN},
      {u"9223372036854775807", 0, INT64_MAX},
      {u"9223372036854775808", -1, 0},
      {u"00000000000000000000000000000042", 0, 42},
      {u"000000000000000000000000000000042", 0, 42},
      {u"12 ", -1, 0},
      {u"--1", -1, 0},
      {u"", -1, 0},
      {std::u16string(u"1\0" u"2", 3), -1, 0},
      {u"\uFF11", -1, 0},
      {u"1\u00B2", -1, 0},
      {u"\u00A0" u"5", -1, 0},
      {u"-0", 0, 0},
      {u"-", -1, 0},
      {u"123456789012345678", 0, 123456789012345678},
      {u"-999999999999999999", 0, -999999999999999999},
      {u"1234567890123456789", 0, 1234567890123456789},
      {u"-1-", -1, 0},
  };
  for (const IntCase& c : ints) {
    // No row expects -7, so it shows whether a refused text left the variable untouched.
    int64_t value = -7;
    EXPECT_EQ(StringToInt(c.Text, value), c.Result) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(value, c.Result == 0 ? c.Value : -7) << platform::WideToAnsi(c.Text);
  }
  double d = 0;
  EXPECT_EQ(StringToFloat(u"-1.5e2", d), 0);
  EXPECT_EQ(d, -150.0);
  // Refused although the C library's strtod would accept it; a comma as decimal sign is refused
  // too.
  EXPECT_EQ(StringToFloat(u"inf", d), -1);
  EXPECT_EQ(StringToFloat(u"1,5", d), -1);
  EXPECT_EQ(StringToFloat(u"", d), -1);
}

TEST(BmxPositions, FindsAndEditsWithOneBasedPositions) {
  // The last argument is the one-based place to start from, and 0 means not found, also when the
  // start lies behind the text, as with 5 below.
  EXPECT_EQ(CPos('b', "abcb", 1), 2);
  EXPECT_EQ(CPos('b', "abcb", 3), 4);
  EXPECT_EQ(CPos('b', "abcb", 5), 0);
  // Without a match the result is 4, one past the end, where CPos would give 0.
  EXPECT_EQ(NChar('x', "abc", 1), 4);
  EXPECT_EQ(PPos("a.b", 1), 2);
  EXPECT_EQ(NPos("bc", "abcbc", 3), 4);
  EXPECT_EQ(NPos("", "abc", 1), 0);
  EXPECT_EQ(NPosW(u"\x0101", u"a\x0100\x0101", 1), 3);
  EXPECT_EQ(ScanStr('a', "banana"), 3);
  EXPECT_EQ(DiffPos("abc", "abd"), 3);
  // When one text begins the other, the difference lies one past the shorter one.
  EXPECT_EQ(DiffPos("ab", "abc"), 3);
  EXPECT_TRUE(InStr('c', "abc"));
  // The list may be separated by semicolons, commas and blanks; a file counts as inside when its
  // directory is listed.
  EXPECT_TRUE(InPath("C:\\x; D:\\data,E:", "D:\\data\\t.dat", false, false));
  // D:\data is not listed. With AUTO in the list, the third argument decides, as it is all that
  // changes in the next call.
  EXPECT_FALSE(InPath("C:\\x AUTO", "D:\\data", false, true));
  EXPECT_TRUE(InPath("C:\\x AUTO", "D:\\data", true, true));
  EXPECT_TRUE(IsNet("\\\\server\\share\\x"));

  std::string s = "  a b  ";
  NoBlanks(s);
  EXPECT_EQ(s, "a b");
  s = "xxaxx";
  // Removes leading characters only; the trailing ones need BmxTrimRight.
  SkipChar(s, 'x');
  EXPECT_EQ(s, "axx");
  BmxTrimRight(s, 'x');
  EXPECT_EQ(s, "a");

  std::string f = "ab\x01" "cd";
  // The width counts printable characters: a, b and c make three, and \x01 stays without being
  // counted, so four bytes remain.
  FormLinks(f, 3, '.');
  EXPECT_EQ(f, "ab\x01" "c");
  f = "ab\x01";
  // Two printable characters need two dots to reach 4, again without counting \x01.
  FormRechts(f, 4, '.');
  EXPECT_EQ(f, "..ab\x01");
  f = "abcdef";
  FormLinksL(f, 3, '.');
  EXPECT_EQ(f, "abc");
  std::u16string fw = u"ab";
  FormRechtsW(fw, 4, u'0');
  EXPECT_EQ(fw, u"00ab");
  // Both numbers are positions, not a start and a length: 2 to 4 gives "bcd". An end behind the
  // text is cut back, and an end before the start gives an empty text.
  EXPECT_EQ(CreateDynAnsiStrCopy("abcdef", 2, 4), "bcd");
  EXPECT_EQ(CreateDynAnsiStrCopy("abcdef", 5, 99), "ef");
  EXPECT_EQ(CreateDynAnsiStrCopy("abcdef", 5, 4), "");
}

TEST(BmxXStrings, CopyAndReadLengthPrefixedWideTexts) {
  std::vector<uint8_t> a(2 + 2 * 10), b(2 + 2 * 10);
  // The limit counts characters: 3 keeps "hel" and stores 3 as the length.
  XStrPLCopy(a.data(), u"hello", 3);
  EXPECT_EQ(XStrLen(a.data()), 3);
  EXPECT_EQ(a[0], 3);
  // The first character follows the two length bytes, its low byte first.
  EXPECT_EQ(a[2], 'h');
  EXPECT_EQ(XStrPas(a.data()), u"hel");
  XStrCopy(b.data(), a.data());
  EXPECT_EQ(XStrPas(b.data()), u"hel");
  XStrLCopy(b.data(), a.data(), 2);
  EXPECT_EQ(XStrPas(b.data()), u"he");
  // The narrow source is widened from Windows-1252 on the way, so 0xE4 arrives as U+00E4.
  XStrLCopy(b.data(), "\xE4" "bc", 10);
  EXPECT_EQ(XStrPas(b.data()), u"\x00E4" "bc");
  XStrWLCopy(b.data(), u"wide", 10);
  EXPECT_EQ(XStrPas(b.data()), u"wide");
  EXPECT_EQ(XFindChar(u'd', b.data()), 3);
  EXPECT_EQ(XFindChar(u'z', b.data()), 0);
  // Two characters and the closing zero that WStrWXLCopy adds.
  char16_t out[3];
  WStrWXLCopy(out, b.data(), 2);
  EXPECT_EQ(std::u16string(out), u"wi");
  // A null pointer reads as an empty text.
  EXPECT_EQ(XStrPas(nullptr), u"");
}

}  // namespace
}  // namespace brenmox
