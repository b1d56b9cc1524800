#include "valdrin/foundation/vldstrutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace valdrin {
namespace {

TEST(VldCaseTables, FollowWindows1252Letters) {
  const TVldCharTable& up = ToUpperChars();
  const TVldCharTable& low = ToLowerChars();
  EXPECT_EQ(up['a'], 'A');
  EXPECT_EQ(up['z'], 'Z');
  EXPECT_EQ(up['1'], '1');
  EXPECT_EQ(up[0xE4], 0xC4);  // ä
  EXPECT_EQ(up[0x9A], 0x8A);  // š
  EXPECT_EQ(up[0xFF], 0x9F);  // ÿ
  EXPECT_EQ(up[0xDF], 0xDF);  // ß has no one-letter capital here
  EXPECT_EQ(low['Q'], 'q');
  EXPECT_EQ(low[0xC9], 0xE9);  // É
  EXPECT_EQ(low[0x8C], 0x9C);  // Œ
  for (int c = 0; c < 256; ++c) {
    if (up[c] != c) {
      EXPECT_EQ(low[up[c]], c) << c;
    }
  }
}

TEST(VldCaseTables, ConvertTextsInPlace) {
  char text[] = "Stra\xDF" "e \xE4x";
  ToUpperCase(text);
  EXPECT_STREQ(text, "STRA\xDF" "E \xC4X");
  ToLowerCase(text);
  EXPECT_STREQ(text, "stra\xDF" "e \xE4x");
  ToUpperCase(nullptr);
  uint8_t rot[256];
  for (int i = 0; i < 256; ++i) rot[i] = static_cast<uint8_t>(i);
  rot['a'] = 'b';
  char custom[] = "aa";
  ChangeCaseCustom(custom, rot);
  EXPECT_STREQ(custom, "bb");
  ChangeCaseCustom(custom, nullptr);
  EXPECT_STREQ(custom, "bb");
}

TEST(VldCollation, OrdersLettersAlphabeticallyAcrossCase) {
  const TVldCharTable& rank = OrderedChars();
  EXPECT_LT(rank['a'], rank['b']);
  EXPECT_LT(rank['A'], rank['b']);
  EXPECT_LT(rank['a'], rank['B']);
  EXPECT_LT(rank['9'], rank['a']);
  EXPECT_LT(rank[0xE4], rank['b']);  // ä sorts with a
  EXPECT_GT(rank[0xE4], rank['a']);
}

TEST(VldCollation, ComparesTextsByTheFixedCollation) {
  struct Case {
    const char* A;
    const char* B;
    bool CaseInsensitive;
    TVldTextOrder Expected;
  };
  const Case cases[] = {
      {"apple", "Banana", false, TVldTextOrder::Less},
      {"Paris", "paris", true, TVldTextOrder::Equal},
      {"Paris", "paris", false, TVldTextOrder::Greater},
      {"\xE4rger", "arger", true, TVldTextOrder::Greater},  // accents count
      {"abc", "abc ", false, TVldTextOrder::Less},          // trailing blanks count
      {"a-b", "ab", false, TVldTextOrder::Less},            // punctuation is not ignored
      {"", "a", false, TVldTextOrder::Less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareAnsiText(c.A, c.B, c.CaseInsensitive), c.Expected) << c.A << " / " << c.B;
  }
  EXPECT_EQ(CompareWideText(u"\u00C4", u"\u00E4", true), TVldTextOrder::Equal);
  EXPECT_EQ(CompareWideText(u"\u0394", u"\u03B4", false), TVldTextOrder::Greater);
  const std::string longA(1000, 'x'), longB = std::string(999, 'x') + "y";
  EXPECT_EQ(CompareAnsiText(longA, longB, false), TVldTextOrder::Less);
}

TEST(VldCollation, TextsOfLettersAndDigitsOrderAsTheCollationOrdersThem) {
  // Every pair of a set of short texts, both case modes: the 8-bit
  // comparison against the collation service asked with the same texts
  // widened (Latin-1 letters widen to themselves). Letters and digits
  // alone, in every case, as prefixes of each other; and with accents,
  // blanks and punctuation among them.
  std::vector<std::string> texts{"", " ", "-", "\xE1", "a\xE1", "\xC1" "b", "a-b", "a b", "ab ", "\xE4rger"};
  const std::string alphabet = "09aAbBzZ";
  for (const char x : alphabet) {
    texts.emplace_back(1, x);
    for (const char y : alphabet) texts.push_back(std::string{x, y});
  }
  for (const char* t : {"abc", "ABC", "abC", "aBc", "ab1", "a1b", "Abc9", "abcd", "ABCD", "zz", "Zz0"})
    texts.emplace_back(t);
  const auto widen = [](const std::string& Text) {
    std::u16string wide;
    for (const char c : Text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
  };
  for (const std::string& a : texts)
    for (const std::string& b : texts)
      for (const bool ci : {false, true})
        ASSERT_EQ(CompareAnsiText(a, b, ci), CompareWideText(widen(a), widen(b), ci))
            << "'" << a << "' / '" << b << "'" << (ci ? " ignoring case" : "");
}

// Texts whose first difference is a letter or digit after a run of them
// order by that difference whatever follows on either side: every 8-bit
// character after it, in both case modes, against the collation service.
TEST(VldCollation, AFirstDifferenceInLettersOrDigitsDecidesWhateverFollows) {
  const auto widen = [](const std::string& Text) {
    std::u16string wide;
    for (const char c : Text) wide.push_back(platform::AnsiCharToWide(static_cast<uint8_t>(c)));
    return wide;
  };
  const std::pair<const char*, const char*> pairs[] = {{"ab", "aC"}, {"Z9", "z1"}, {"q", "0"}};
  for (const auto& [x, y] : pairs)
    for (int s = 0; s < 256; ++s)
      for (int t = 0; t < 256; ++t) {
        const std::string a = std::string(x) + static_cast<char>(s), b = std::string(y) + static_cast<char>(t);
        for (const bool ci : {false, true})
          ASSERT_EQ(CompareAnsiText(a, b, ci), CompareWideText(widen(a), widen(b), ci)) << s << " " << t << " " << ci;
      }
}

TEST(VldWideCase, UsesLocaleIndependentCaseMapping) {
  EXPECT_EQ(WideUpperCase(u"stra\u00DFe i"), u"STRASSE I");  // no Turkish dotted I
  EXPECT_EQ(WideLowerCase(u"\u0394\u0399"), u"\u03B4\u03B9");
  EXPECT_EQ(WideUpperCase(u""), u"");
}

TEST(VldWideCase, SingleCharactersMatchIgnoringCaseOnly) {
  EXPECT_TRUE(SameWideChar(u'a', u'A', true));
  EXPECT_FALSE(SameWideChar(u'a', u'A', false));
  EXPECT_FALSE(SameWideChar(u'a', u'\u00E4', true));
  EXPECT_TRUE(SameAnsiChar('\xE4', '\xC4', true));
  EXPECT_FALSE(SameAnsiChar('\xE4', 'a', true));
}

// Every pair of 8-bit characters, in both case modes, matches as the
// collation compares the two widened; threads asking for the same
// characters at once all get the same answers.
TEST(VldCollation, SingleAnsiCharactersMatchAsTheCollationComparesThem) {
  const auto expected = [](int A, int B, bool Ci) {
    const std::u16string a(1, platform::AnsiCharToWide(static_cast<uint8_t>(A)));
    const std::u16string b(1, platform::AnsiCharToWide(static_cast<uint8_t>(B)));
    return A == B || CompareWideText(a, b, Ci) == TVldTextOrder::Equal;
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 256; ++i) {
        const int a = (i * 37 + t * 64) % 256;
        for (int b = 0; b < 256; ++b)
          if (SameAnsiChar(static_cast<char>(a), static_cast<char>(b), true) != expected(a, b, true)) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(SameAnsiChar(static_cast<char>(a), static_cast<char>(b), false), expected(a, b, false)) << a << " " << b;
}

}  // namespace
}  // namespace valdrin
