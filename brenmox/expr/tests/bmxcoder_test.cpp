// The coders: the scanner, the bracket skipper and the lookups of the base;
// the byte code both front ends write for a fixed store state; code turned
// back into text and compiled again; index texts; errors with their
// positions.

#include <gtest/gtest.h>

#include <random>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::ObjectClassId;
using bmxcoresolver::TBmxCoder;
using bmxcoresolver::TDbIndexVector;
using bmxcoresolver::TDbIndexVectorItem;
using TCoder = bmxcoresolver::TBmxCoreCoder;

// Takes ints because a braced list of plain chars would reject values such as 255 as narrowing.
// Zero bytes are kept, since the string grows by push_back and is not read as a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}

// Writes the bytes as decimal numbers with a space after each, the same notation the expected
// tables use, so a failed comparison can be read against them. The unsigned loop variable keeps
// bytes from 128 up positive: byte 255 prints as 255 and not as -1.
std::string Hex(const std::string& code) {
  std::string s;
  for (unsigned char c : code) s += std::to_string(c) + " ";
  return s;
}

// --- Scanner -----------------------------------------------------------------------------------

TEST(CoderScanner, TokensOfTheGrammar) {
  TTestSession s;
  TCoder& coder = s.Coder();
  // Several spellings share one token number, and the rows pin that down: AND, Und, and, & and the
  // comma are all 44, while bis, upto and <= are all 129. A change to one word's token therefore
  // also changes how the others behave later on.
  struct TCase {
    const char16_t* Text;
    std::vector<int> Tokens;  // tokens until the end; a negative last entry is the scanner's error
    // In a failing row this is the text the scanner leaves in ErrorText, for example the lone ä of
    // "ärger", or <end of file> for a brace that never closes.
    const char16_t* LastText;
  } cases[] = {
      {u"a .. b", {2}, u"a"},
      {u"AND Und and & ,", {44, 44, 44, 44, 44}, u","},
      {u"\u00e4hnlich \u00c4HNLICH similar", {136, 136, 136}, u"similar"},
      {u"\u00e4rger", {-45}, u"\u00e4"},
      {u"{Order Date}", {3}, u"Order Date"},
      {u"$Name", {3}, u"Name"},
      {u"{Order", {-45}, u"<end of file>"},
      {u"^M", {65}, u"\r"},
      {u"^", {-45}, u"^"},
      {u"'it''s' \"x\"", {65, 65}, u"x"},
      {u"'open", {-41}, u"'open"},
      {u"< <= <> >< # >= > = := :", {128, 129, 131, 131, 131, 132, 133, 130, 253, 58}, u":"},
      {u"von from bis upto in Mod div", {127, 127, 129, 129, 138, 153, 154}, u"div"},
      {u"hat enth\u00e4lt has | wie like ?", {134, 134, 134, 134, 135, 135, 135}, u"?"},
      {u"not Nicht ~ or ODER \\", {126, 126, 126, 92, 92, 92}, u"\\"},
      {u"12.5 1.2.2006 @ ! _", {4, 4, 72, 33, 95}, u"_"},
      {u"%", {-45}, u"%"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    // StartParsing already reads the first token, so the loop records the current token before it
    // asks for the next one. The text 'open fails here at once: the loop never runs and the list
    // holds -41 alone.
    int16_t r = coder.StartParsing(0, 1, c.Text);
    std::vector<int> tokens;
    while (r == 0 && coder.Token != bmxcoresolver::tkEnd) {
      tokens.push_back(coder.Token);
      r = coder.ReadNextToken();
    }
    // The failure code goes into the same list, so one comparison checks both the tokens read
    // before the error and the error itself.
    if (r < 0) tokens.push_back(r);
    EXPECT_EQ(tokens, c.Tokens);
    EXPECT_EQ(r < 0 ? coder.ErrorText : coder.TokenText.empty() ? std::u16string() : coder.TokenText,
              r < 0 ? std::u16string(c.LastText) : coder.TokenText);
  }
}

TEST(CoderScanner, BracketSkipper) {
  TTestSession s;
  TCoder& coder = s.Coder();
  struct TCase {
    const char* Text;
    int16_t Result;
    // One-based position just behind the skipped form. In the first row the outer bracket closes
    // at 16, so 17 is expected; the ) at 10 is inside quotes and does not count. In "(^) )" the
    // caret takes the next character with it, so the form ends at 5 and the position is 6.
    int32_t Position;
    const char* Error;
  } cases[] = {
      {"(a [b] 'c)' {d}) x", 0, 17, ""},
      {"( a [ b )", 41, 0, "]"},
      {"(a", 41, 0, ")"},
      {"'abc", 41, 0, "'"},
      {"(^) )", 0, 6, ""},
      {"x", 0, 2, ""},
  };
  for (const TCase& c : cases) {
    // The position is both input and output, so it starts again at 1 for each text.
    int32_t p = 1;
    EXPECT_EQ(coder.SkipForm(c.Text, p), c.Result) << c.Text;
    // A failing row has no expected position. What is checked instead is the closing character the
    // skipper still missed, such as ] for "( a [ b )". The skipper's error codes are positive
    // here, while Compile and Parse report negative ones.
    if (c.Result == 0) {
      EXPECT_EQ(p, c.Position) << c.Text;
    } else {
      EXPECT_EQ(platform::WideToAnsi(coder.ErrorText), c.Error) << c.Text;
    }
    // The wide variant needs a start position of its own, because the call above may have moved p.
    int32_t q = 1;
    EXPECT_EQ(coder.SkipFormW(platform::AnsiToWide(c.Text), q), c.Result) << c.Text;
  }
  // Nesting deeper than the skipper's stack is refused, not overrun.
  const std::string deep = std::string(150, '(') + std::string(150, ')');
  int32_t p = 1;
  EXPECT_EQ(coder.SkipForm(deep, p), 60);
}

TEST(CoderScanner, EmittersAndLookups) {
  std::string code;
  // 255 is the largest value for the short form, tag 68 and one byte. 256 needs tag 67 and two
  // bytes, low byte first, hence 0, 1.
  TBmxCoder::SetWord(code, 255);
  TBmxCoder::SetWord(code, 256);
  EXPECT_EQ(code, Bytes({68, 255, 67, 0, 1}));
  // A field reference is tag 185, the table slot in one byte and the column in two, low byte
  // first: column 258 is 2 + 1 * 256.
  TBmxCoder::TranslateField(3, 258, code);
  EXPECT_EQ(code, Bytes({185, 3, 2, 1}));

  TTestSession s;
  // A class with a base: members count over the class and then its base.
  std::vector<TMemberAttributes> baseMembers(2), ownMembers(2);
  // Both classes have a Value, so a lookup has two candidates. Seen from CoderSum the numbers run
  // Calculate 1, its own Value 2, then Reset 3 and the base's Value 4.
  baseMembers[0].Name = "Reset";
  baseMembers[1].Name = "Value";
  baseMembers[1].Property = true;
  ownMembers[0].Name = "Calculate";
  ownMembers[0].Signature = {TEasyMemberSignature{"", bvkReal, 0, 0}};
  ownMembers[1].Name = "Value";
  struct TClass : TEasyObjectClass {
    using TEasyObjectClass::TEasyObjectClass;
    std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
      return std::make_unique<TEasyObject>(session, classId);
    }
  };
  // The base goes in first because CoderSum refers to it by name.
  const int16_t base = RegisterEasyObjectClass(std::make_unique<TClass>("CoderBase", "", baseMembers));
  const int16_t own = RegisterEasyObjectClass(std::make_unique<TClass>("CoderSum", "CoderBase", ownMembers));
  ASSERT_GT(own, base);
  // The lookup ignores case: "calculate" finds Calculate.
  EXPECT_EQ(TBmxCoder::FindMember(own, "calculate"), 1);
  EXPECT_EQ(TBmxCoder::FindMember(own, "Reset"), 3);
  EXPECT_EQ(TBmxCoder::FindMember(own, "Value"), 4);  // the one farthest up the chain
  EXPECT_TRUE(TBmxCoder::IsValidMember(own, 4));
  EXPECT_FALSE(TBmxCoder::IsValidMember(own, 5));
  EXPECT_TRUE(TBmxCoder::IsBaseClass(own, base));
  EXPECT_FALSE(TBmxCoder::IsBaseClass(base, own));
  // A class does not count as its own base, so a caller that wants "same or derived" has to
  // compare the ids as well.
  EXPECT_FALSE(TBmxCoder::IsBaseClass(own, own));
  // ObjectClassId counts as a base of CoderSum although neither registration names it.
  EXPECT_TRUE(TBmxCoder::IsBaseClass(own, ObjectClassId));
  EXPECT_FALSE(TBmxCoder::IsBaseClass(ObjectClassId, own));
  EXPECT_EQ(TBmxCoder::FindBaseClass(own), base);
  EXPECT_EQ(TBmxCoder::FindUserAggregate("CoderSum"), own);
  // CoderBase is registered but has no Calculate member, and the lookup answers 0 for it, unlike
  // CoderSum just above. A result of 0 or less means that no aggregate was found.
  EXPECT_EQ(TBmxCoder::FindUserAggregate("CoderBase"), 0);
  EXPECT_LE(TBmxCoder::FindUserAggregate("NoSuchClass"), 0);
  // FindType serves built-in type names and class names alike: a built-in name gives its type
  // number, a class name the id from its registration.
  EXPECT_EQ(TBmxCoder::FindType("datetime"), 6);
  EXPECT_EQ(TBmxCoder::FindType("CoderSum"), own);
  // The classes are registered through free functions and not through the session, so the end of s
  // is not relied on to remove them. The derived class goes first, while its base still exists.
  UnregisterEasyObjectClass("CoderSum");
  UnregisterEasyObjectClass("CoderBase");
}

// --- Golden code of both front ends ------------------------------------------------------------------

// The store state: the shop tables in slots 1 to 3, the variable x as
// number 2, the procedure P as number 1.
class Coders : public ::testing::Test {
protected:
  Coders() : Shop(AddShopTables(S, false)) {
    // The numbers of x and P are written into the expected bytes as 255, 2, 0 and 223, 1, 0.
    // Creating another variable before x, or another procedure before P, could shift them and
    // break the golden rows.
    S.Vars().NewVariable("x", false, bvkInteger);
    int16_t error = 0;
    S.Vars().CreateProcedure("P", error);
  }
  // Must stay declared before Shop: members are initialized in declaration order, and Shop's
  // initializer already uses S.
  TTestSession S;
  TShop Shop;
};

// One text with the outcome of both front ends. Where a result is not 0 the expected code is left
// empty and is not compared, so a row can state that one coder accepts a text the other refuses.
struct TGolden {
  const char16_t* Text;
  std::string Grammar;    // the recursive-descent coder (a condition), or empty
  int16_t GrammarResult;  // 0, or its error
  std::string Compiler;   // the character-level compiler (current relation 2)
  int16_t CompilerResult;
};

TEST_F(Coders, BothFrontEndsWriteTheCodeOfTheFormat) {
  // The literal is built by the library's own writer, so the row checks that the date text becomes
  // this day number without repeating the bytes of a floating-point value here.
  const std::string realDay = [] {
    std::string c;
    AppendRealLiteral(c, 732709.0);  // 1.2.2006 as a day number
    return c;
  }();
  // A set of tables takes 32 bytes with one bit per slot. The 2 in the first byte is bit 1, which
  // stands for slot 1, Orders.
  const std::string set1 = Bytes({2}) + std::string(31, '\0');
  // Lengths in the code count the bytes behind them. In the grammar's "x = 1 and x = 2" the 252 is
  // followed by 6, 0 because the right operand 255, 2, 0, 130, 68, 2 has six bytes; the list [1,
  // 2] has a four-byte length of 5. In Choice(x, 10, 20) the offsets 5 and 8 are the one-based
  // starts of the second and third argument, and the 9 is the size of the whole area.
  const TGolden cases[] = {
      {u"255", Bytes({68, 255}), 0, Bytes({68, 255}), 0},
      {u"256", Bytes({67, 0, 1}), 0, Bytes({67, 0, 1}), 0},
      {u"65536", Bytes({66, 0, 0, 1, 0, 0, 0, 0, 0}), 0, Bytes({66, 0, 0, 1, 0, 0, 0, 0, 0}), 0},
      {u"''", Bytes({65, 0, 0}), 0, Bytes({65, 0, 0}), 0},
      {u"^M", Bytes({65, 1, 0, 13, 0}), 0, Bytes({65, 1, 0, 13, 0}), 0},
      // The grammar's skip field after AND and OR; the compiler writes none.
      {u"x = 1 and x = 2", Bytes({255, 2, 0, 130, 68, 1, 44, 252, 6, 0, 255, 2, 0, 130, 68, 2}), 0,
       Bytes({255, 2, 0, 130, 68, 1, 44, 255, 2, 0, 130, 68, 2}), 0},
      {u"x = 1 oder x = 2", Bytes({255, 2, 0, 130, 68, 1, 92, 252, 6, 0, 255, 2, 0, 130, 68, 2}), 0,
       Bytes({255, 2, 0, 130, 68, 1, 92, 255, 2, 0, 130, 68, 2}), 0},
      {u"x in [1, 2]", Bytes({255, 2, 0, 138, 224, 5, 0, 0, 0, 68, 1, 44, 68, 2}), 0,
       Bytes({255, 2, 0, 138, 224, 5, 0, 0, 0, 68, 1, 44, 68, 2}), 0},
      {u"x from 1 upto 5", Bytes({255, 2, 0, 127, 68, 1, 129, 68, 5}), 0, Bytes({255, 2, 0, 127, 68, 1, 129, 68, 5}), 0},
      {u"not (x = 1)", Bytes({126, 40, 255, 2, 0, 130, 68, 1, 41}), 0, Bytes({126, 40, 255, 2, 0, 130, 68, 1, 41}), 0},
      {u"True", Bytes({68, 1}), 0, Bytes({68, 1}), 0},
      {u"ja", Bytes({68, 1}), 0, Bytes({68, 1}), 0},
      {u"nein", Bytes({68, 0}), 0, Bytes({68, 0}), 0},
      {u"NULL", Bytes({63}), 0, Bytes({63}), 0},
      {u"P(1, 2)", Bytes({223, 1, 0, 40, 68, 1, 44, 68, 2, 41}), 0, Bytes({223, 1, 0, 40, 68, 1, 44, 68, 2, 41}), 0},
      {u"Orders.Amount * 2", Bytes({185, 1, 1, 0, 42, 68, 2}), 0, Bytes({185, 1, 1, 0, 42, 68, 2}), 0},
      {u"Orders.Customer.Country.Name", Bytes({254, 2, 1, 2, 0, 2, 4, 0, 3, 1, 0}), 0,
       Bytes({254, 2, 1, 2, 0, 2, 4, 0, 3, 1, 0}), 0},
      {u"-7 DIV 2", Bytes({45, 68, 7, 154, 68, 2}), 0, Bytes({45, 68, 7, 154, 68, 2}), 0},
      {u"x mod 2", Bytes({255, 2, 0, 153, 68, 2}), 0, Bytes({255, 2, 0, 153, 68, 2}), 0},
      {u"Upper(Orders.Name)", Bytes({201, 3, 40, 185, 1, 3, 0, 41}), 0, Bytes({201, 3, 40, 185, 1, 3, 0, 41}), 0},
      {u"Gro\u00df(Orders.Name)", Bytes({201, 3, 40, 185, 1, 3, 0, 41}), 0, Bytes({201, 3, 40, 185, 1, 3, 0, 41}), 0},
      {u"x as Real;2", Bytes({255, 2, 0, 186, 2, 0, 59, 68, 2}), 0, Bytes({255, 2, 0, 186, 2, 0, 59, 68, 2}), 0},
      // CHOICE: the grammar's area ends with the last argument, the
      // compiler's with a byte 0 that the last offset counts.
      {u"Choice(x, 10, 20)", Bytes({213, 3, 0, 5, 0, 8, 0, 9, 0, 255, 2, 0, 44, 68, 10, 44, 68, 20}), 0,
       Bytes({213, 3, 0, 5, 0, 8, 0, 10, 0, 255, 2, 0, 44, 68, 10, 44, 68, 20, 0}), 0},
      {u"Sel(Orders.Qty > 5)", Bytes({216}) + set1 + Bytes({7, 185, 1, 7, 0, 133, 68, 5}), 0,
       Bytes({216}) + set1 + Bytes({7, 185, 1, 7, 0, 133, 68, 5}), 0},
      {u"$Orders.Qty", Bytes({185, 1, 7, 0}), 0, Bytes({185, 1, 7, 0}), 0},
      {u"Orders", Bytes({69, 1}), 0, Bytes({69, 1}), 0},
      // Only the character-level compiler.
      {u"Name", std::string(), -14, Bytes({185, 2, 1, 0}), 0},
      {u"D'1.2.2006'", std::string(), -14, realDay, 0},
      {u"Orders.Color in [Red, Green]", std::string(), -14,
       Bytes({185, 1, 4, 0, 138, 224, 5, 0, 0, 0, 68, 1, 44, 68, 2}), 0},
      {u"Orders(Amount)", std::string(), -45, Bytes({69, 1, 40, 185, 1, 1, 0, 41}), 0},
      {u"Exists(Orders.Qty > 5)S", std::string(), -56, Bytes({218}) + set1 + Bytes({7, 185, 1, 7, 0, 133, 68, 5, 71}), 0},
      {u"NLoop(x, 3, x)", std::string(), -50, Bytes({215, 250, 10, 255, 2, 0, 44, 68, 3, 44, 255, 2, 0, 0}), 0},
      {u"Fields(Orders.Qty)", std::string(), -50, Bytes({221, 4, 185, 1, 7, 0}), 0},
      {u"x :10F", std::string(), -45, Bytes({255, 2, 0, 58, 68, 10, 70}), 0},
      {u"x R 12.", std::string(), -45, Bytes({255, 2, 0, 90, 68, 12, 46}), 0},
      // Errors.
      {u"x from 1 to 5", std::string(), -25, std::string(), -50},
      {u"not not x", std::string(), -45, Bytes({126, 126, 255, 2, 0}), 0},
      {u"Orders.Amount.Name", std::string(), -144, std::string(), -25},
      {u"Avg(Orders.Day)", std::string(), -139, std::string(), -139},
      {u"Sum(Orders.Name)", std::string(), -139, std::string(), -139},
      {u"D'x'", std::string(), -14, std::string(), -137},
      {u"x as Nothing", std::string(), -164, std::string(), -164},
      {u"Exists()", std::string(), -45, std::string(), -177},
      {u"Choice(1)", std::string(), -177, std::string(), -177},
      {u"Print(x)", std::string(), -50, Bytes({210, 3, 255, 2, 0}), 0},
      {u"(x", std::string(), -56, std::string(), -41},
  };
  // Both coders write into the same string, so a compiler row also shows that Compile replaces
  // what the grammar left there and does not append to it.
  for (const TGolden& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    std::string code;
    const int16_t grammar = S.Parse(c.Text, code, true, 0);
    EXPECT_EQ(grammar, c.GrammarResult) << S.Services->GetLastErrorMsg();
    if (c.GrammarResult == 0) {
      EXPECT_EQ(Hex(code), Hex(c.Grammar));
    }
    const int16_t compiler = S.Compile(c.Text, code, 2);
    EXPECT_EQ(compiler, c.CompilerResult) << S.Services->GetLastErrorMsg();
    if (c.CompilerResult == 0) {
      EXPECT_EQ(Hex(code), Hex(c.Compiler));
    }
  }
}

TEST_F(Coders, EqualAggregatesShareOneStatisticVariable) {
  std::string sum0, again, sum2, grammar;
  // The second text differs in case and spacing and the fourth call uses the other front end, yet
  // all three unindexed sums must yield the same bytes. Sharing therefore depends on the compiled
  // argument and not on the source text.
  ASSERT_EQ(S.Compile(u"Sum(Orders.Amount)", sum0), 0);
  ASSERT_EQ(S.Compile(u"sum ( Orders.Amount )", again), 0);
  ASSERT_EQ(S.Compile(u"Sum[2](Orders.Amount)", sum2), 0);
  ASSERT_EQ(S.Parse(u"Sum(Orders.Amount)", grammar, false), 0);
  EXPECT_EQ(sum0, again);
  EXPECT_EQ(sum0, grammar);
  // The size is asserted before the bytes are indexed: one tag byte and a two-byte variable
  // number.
  ASSERT_EQ(sum0.size(), 3u);
  EXPECT_NE(sum0, sum2);  // another level, another variable
  // The casts to uint8_t come before the shift and the OR. Without them a byte from 128 up could
  // be sign-extended and spoil the number.
  const uint16_t number = uint16_t(uint8_t(sum0[1]) | uint8_t(sum0[2]) << 8);
  bmxvars::TBmxVariable* v = S.Vars().GetVariable(number);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(S.Vars().VarIsStat(number));
  // The variable's name is itself code that ends in the field reference of Orders.Amount, 185, 1,
  // 1, 0. This makes it usable as the key by which an equal aggregate finds the existing variable.
  EXPECT_EQ(v->Name, Bytes({227, 4, 0, 185, 1, 1, 0}));
  EXPECT_EQ(v->DataType, bvkReal);
  // A count of text is an integer.
  std::string count;
  ASSERT_EQ(S.Compile(u"Count(Orders.Name)", count), 0);
  EXPECT_EQ(S.Vars().GetVariable(uint16_t(uint8_t(count[1]) | uint8_t(count[2]) << 8))->DataType, bvkInteger);
}

TEST_F(Coders, AmbiguousBareColumnsAndEnumerationTexts) {
  std::string code;
  // Name is a column of all three tables and of no current relation.
  EXPECT_EQ(S.Compile(u"Name", code, 0), -174);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -174);
  // A column number beyond the relation's columns names none.
  EXPECT_EQ(S.Compile(u"$9", code, 2), -50);
  EXPECT_EQ(S.Compile(u"$3", code, 2), 0);
  EXPECT_EQ(code, Bytes({185, 2, 3, 0}));
  // Qty only in Orders.
  ASSERT_EQ(S.Compile(u"Qty", code, 0), 0);
  EXPECT_EQ(code, Bytes({185, 1, 7, 0}));
  // An enumeration text of any allowed relation is its ordinal.
  ASSERT_EQ(S.Compile(u"Blue", code, 0), 0);
  EXPECT_EQ(code, Bytes({68, 3}));
  // Double and single quotes compile alike, a doubled quote is one.
  std::string single;
  ASSERT_EQ(S.Compile(u"'it''s'", single), 0);
  ASSERT_EQ(S.Compile(u"\"it's\"", code), 0);
  EXPECT_EQ(single, code);
  // With relation 1 as the current one the bare Amount means Orders.Amount, so the two texts match
  // despite the missing prefix and the different spacing.
  EXPECT_TRUE(S.Coder().IstGleicheFormel(1, u"Amount + 1", u"Orders.Amount+1"));
  EXPECT_FALSE(S.Coder().IstGleicheFormel(1, u"Amount + 1", u"Amount + 2"));
}

TEST_F(Coders, CompileErrorsAreTheSessionsLastErrorWithTheirPosition) {
  struct TCase {
    const char16_t* Text;
    int16_t Result;
    // One-based, and where it points depends on the error. An unknown name or a bad date is
    // reported just behind it: "x + Nowhere" has 11 characters, so 12. An unclosed quote or
    // bracket is reported where it opens, 5 in "x + 'open" and 1 in "(x + 1". A forbidden
    // character is reported at its own place.
    uint16_t Position;
    const char* Message;
  } cases[] = {
      {u"x + Nowhere", -50, 12, "Unknown identifier \"Nowhere\""},
      {u"x + 'open", -41, 5, "Expression not complete"},
      {u"x % 2", -45, 3, "The token \"%\" is not allowed here"},
      {u"D'99.99.2006'", -137, 14, "\"99.99.2006\" is not a valid date"},
      {u"(x + 1", -41, 1, "Expression not complete"},
  };
  for (const TCase& c : cases) {
    std::string code;
    EXPECT_EQ(S.Compile(c.Text, code), c.Result) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(S.Services->GetLastErrorPosition(), c.Position) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(S.Services->GetLastErrorMsg(), c.Message) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(S.Services->GetLastErrorText(), platform::WideToAnsi(c.Text));
  }
  std::string code;
  ASSERT_EQ(S.Compile(u"x + 1", code), 0);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), 0);  // a success clears the last error
  // The grammar records the same way.
  TCoder& coder = S.Coder();
  // StartParsing itself succeeds because x is a legal first token; the error appears when
  // ParseExpression reaches the name.
  ASSERT_EQ(coder.StartParsing(0, 1, u"x + Nowhere"), 0);
  EXPECT_EQ(coder.ParseExpression(), -14);  // the last rule a name is tried as
  // The grammar points to the start of the name, at 5, where the compiler reported 12 for the same
  // text. Code that marks the error in a text has to allow for both.
  EXPECT_EQ(S.Services->GetLastErrorPosition(), 5);
  ASSERT_EQ(coder.StartParsing(0, 1, u"x 1"), 0);
  EXPECT_EQ(coder.ParseVariableAssignment(), -56);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "\":=\" expected");
  // The accepted assignment keeps the := as token 253 between the target x and the expression, so
  // it is stored in the order it was written.
  ASSERT_EQ(coder.StartParsing(0, 1, u"x := x + 1"), 0);
  EXPECT_EQ(coder.ParseVariableAssignment(), 0);
  EXPECT_EQ(coder.Code, Bytes({255, 2, 0, 253, 255, 2, 0, 43, 68, 1}));
}

TEST_F(Coders, OneByteLengthsAndSkipFieldsNeverWrap) {
  // An argument of more than 255 bytes behind a one-byte length is refused.
  std::u16string terms;
  // Each round adds at least five bytes, a plus sign and the four-byte field reference. Sixty
  // rounds make 300, safely above the 255 a one-byte length can hold.
  for (int i = 0; i < 60; ++i) terms += u"+ Orders.Qty ";
  std::string code;
  EXPECT_EQ(S.Compile(u"Exists(Orders.Qty " + terms + u"> 1)", code), -60);
  EXPECT_EQ(S.Compile(u"Fields(Orders.Qty " + terms + u")", code), -60);
  EXPECT_EQ(S.Compile(u"NLoop(x, 3, Orders.Qty " + terms + u")", code), -60);
  EXPECT_EQ(S.Parse(u"Sel(Orders.Qty " + terms + u"> 1)", code, false), -60);
  // A right operand of more than 65535 bytes gets no skip field.
  std::u16string big = u"x = 1 and 'a' = '";
  // Characters take two bytes in the code, so 40000 of them make 80000 bytes and exceed a two-byte
  // skip field. The string's own length is counted in characters and still fits into two bytes.
  big.append(40000, u'y');
  big += u"'";
  ASSERT_EQ(S.Parse(big, code, true), 0);
  // "x = 1" takes the bytes 0 to 5, so the AND is at 6. At 7 a skip field would begin with 252;
  // here the string 'a' follows directly.
  EXPECT_EQ(uint8_t(code[6]), tgAnd);
  EXPECT_EQ(uint8_t(code[7]), tgString);
}

// --- Code back to text ----------------------------------------------------------------------------------

TEST_F(Coders, ReconvertShowsEnglishWordsAndMarksTheErrorPosition) {
  // The text is rebuilt from the tokens, so it need not match the source. "und" comes back as a
  // comma because both are 44, and "bis" as <= because both are 129. German function names return
  // in English, columns get a $ in front, and a tab inside a string becomes a space.
  struct TCase {
    const char16_t* Text;
    const char* Expected;
  } cases[] = {
      {u"Orders.Amount + 1", "$Orders.Amount + 1"},
      {u"x >= 5", "x>=5"},
      {u"x mod 2", "x Mod 2"},
      {u"L\u00e4nge(Orders.Name) > 3 und nicht (x = 2)", "Length ($Orders.Name)>3, not (x=2)"},
      {u"Orders.Name wie 'P*' oder Orders.Qty von 1 bis 3", "$Orders.Name Like 'P*' or $Orders.Qty From 1<=3"},
      {u"x in [1, 2]", "x in [1, 2]"},
      {u"'tab\there' + 'it''s'", "'tab here' + 'it''s'"},
      {u"Orders.Customer.Country.Name", "$Orders.Customer.Country.Name"},
      {u"Choice(x, 'a', 'b')", "Choice(x, 'a', 'b')"},
      {u"Sum[2](Orders.Amount) * 2", "Sum[2]($Orders.Amount) * 2"},
      {u"x as Date", "x as Date"},
      {u"2.5 + 3", "2.5 + 3"},
  };
  for (const TCase& c : cases) {
    std::string code;
    ASSERT_EQ(S.Compile(c.Text, code), 0) << platform::WideToAnsi(c.Text);
    int32_t position = -1;
    EXPECT_EQ(S.Coder().Reconvert(0, code, 1, 0, position), c.Expected) << platform::WideToAnsi(c.Text);
  }
  // The stop position becomes the length of the text before it.
  std::string code;
  ASSERT_EQ(S.Compile(u"x + Orders.Qty * 2", code), 0);
  int32_t position = -1;
  // The fourth argument is a one-based byte position in the code. The bytes 255, 2, 0 of x fill 1
  // to 3, so 4 is the plus; the text in front of it is "x", which gives the length 1.
  S.Coder().Reconvert(0, code, 1, 4, position);  // the + of x + ...
  EXPECT_EQ(position, 1);
  // A text over 255 characters is cut; unknown references are named.
  std::u16string longer = u"'";
  longer.append(300, u'z');
  longer += u"'";
  ASSERT_EQ(S.Compile(longer, code), 0);
  EXPECT_EQ(S.Coder().Reconvert(0, code, 1, 0, position).size(), 255u);
  // Slot 9, variable 99 and table 77 do not exist. Each yields a placeholder, and the conversion
  // goes on behind it, so damaged or outdated code can still be shown.
  EXPECT_EQ(S.Coder().Reconvert(0, Bytes({185, 9, 1, 0, 43, 255, 99, 0, 43, 69, 77}), 1, 0, position),
            "<unknown field> + <unknown Variable> + <unknown table>");
  // A chain whose steps name columns its tables do not have.
  EXPECT_EQ(S.Coder().Reconvert(0, Bytes({254, 2, 1, 99, 0, 2, 77, 0, 3, 1, 0}), 1, 0, position),
            "$Orders.<unknown field>.<unknown field>.Name");
  // A string with characters beyond 8 bits is passed over whole.
  std::string wide = Bytes({65, 2, 0, 0x3A, 0x26, 0x41, 0, 43, 68, 1});
  EXPECT_EQ(S.Coder().Reconvert(0, wide, 1, 0, position), "'?A' + 1");
}

// Texts from a small generator over the grammar: numbers, strings, columns,
// variables, operators, functions, parentheses, comparisons and the
// connectives.
class TTextGenerator {
public:
  explicit TTextGenerator(uint64_t seed) : Random(seed) {}
  std::u16string Condition(int depth) {
    // At depth 0 only the cases 0 and 1 can be drawn, and both make a comparison. The cases that
    // call Condition again need a depth above 0.
    switch (Pick(depth > 0 ? 5 : 2)) {
      case 0:
      case 1: return Expression(depth) + Pick({u" = ", u" <> ", u" < ", u" >= ", u" like "}) + Expression(depth);
      case 2: return Condition(depth - 1) + Pick({u" and ", u" or ", u" und ", u" oder "}) + Condition(depth - 1);
      case 3: return u"not (" + Condition(depth - 1) + u")";
      default: return Expression(depth) + u" from " + Expression(0) + u" upto " + Expression(0);
    }
  }
  std::u16string Expression(int depth) {
    // The cases 0 to 3 are leaves and the only ones possible at depth 0. A new leaf has to go in
    // front of case 4 and raise the 4 here, otherwise a nested case could be drawn with no depth
    // left.
    switch (Pick(depth > 0 ? 9 : 4)) {
      case 0: return Number();
      case 1: return Pick({u"Orders.Amount", u"Orders.Qty", u"Customers.City", u"x", u"Orders.Customer.Name"});
      case 2: return Pick({u"'a'", u"'Pen'", u"''", u"'it''s'"});
      case 3: return Pick({u"True", u"NULL", u"Orders.Day"});
      case 4: return Expression(depth - 1) + Pick({u" + ", u" - ", u" * ", u" / ", u" mod ", u" div "}) + Expression(depth - 1);
      case 5: return u"(" + Expression(depth - 1) + u")";
      case 6: return Pick({u"Upper(", u"Length(", u"L\u00e4nge(", u"Abs("}) + Expression(depth - 1) + u")";
      // Alternatives of one kind: a CHOICE of mixed kinds does not compile.
      // The coder evaluates a CHOICE's arguments once; built-in functions
      // are not part of this layer.
      case 7: return u"Choice(" + std::u16string(Pick({u"Orders.Qty", u"x + 1", u"2"})) + u", " + Number() + u", " + Number() + u")";
      default: return Pick(2) ? Expression(depth - 1) + Pick({u" as Integer", u" as String"}) : Number() + u";2";
    }
  }

private:
  // Yields 0 to n - 1, since the distribution includes both bounds. n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  // Returning the pointer is valid after the list is gone, because it points to a string literal
  // and not into the list.
  const char16_t* Pick(std::initializer_list<const char16_t*> words) { return words.begin()[Pick(int(words.size()))]; }
  std::u16string Number() {
    // The ranges cover the different number forms of the code: below 300 reaches both the one-byte
    // and the two-byte form, 70000 and up exceeds two bytes, and the rest are a decimal fraction
    // that is never zero and a time of day.
    switch (Pick(4)) {
      case 0: return platform::AnsiToWide(std::to_string(Pick(300)));
      case 1: return platform::AnsiToWide(std::to_string(70000 + Pick(1000)));
      case 2: return platform::AnsiToWide(std::to_string(Pick(100))) + u"." + platform::AnsiToWide(std::to_string(1 + Pick(99)));
      default: return u"12:30";
    }
  }
  std::mt19937_64 Random;
};

TEST_F(Coders, CodeTurnedIntoTextCompilesToTheSameCode) {
  std::vector<std::u16string> corpus = {
      u"Orders.Amount * 2 + Orders.Qty - 1",
      u"Upper(Customers.City) + ', ' + Orders.Name",
      u"Orders.Qty div 7 + Orders.Qty mod 7",
      u"Choice(Orders.Qty, 'one', 'two', 'three')",
      u"Orders.Color in [1, 3] and not (Orders.Qty > 5)",
      u"x := Orders.Qty * 3",
      u"Orders.Amount;1 as String",
      u"Sum(Orders.Amount) + Avg[1](Orders.Qty)",
      u"Exists(Orders.Qty > 5) + Fields(Orders.Name)",
      u"Orders.Customer.Country.Name = 'Germany'",
      u"Orders.Day + 1 >= 1.2.2006",
      u"12:30 + 5 < 13:00:00",
      u"1.2.2006_12:30:15 - Orders.Day",
      u"Groß(Links(Orders.Name, 2)) hat 'P' oder Orders.Name ähnlich 'Pen'",
  };
  TTextGenerator generator(2022);
  // Odd numbers add a condition and even ones an expression, so both entry points of the generator
  // get 150 texts.
  for (int i = 0; i < 300; ++i) corpus.push_back(i % 2 ? generator.Condition(3) : generator.Expression(4));
  for (const std::u16string& text : corpus) {
    SCOPED_TRACE(platform::WideToAnsi(text));
    std::string code;
    ASSERT_EQ(S.Compile(text, code), 0) << S.Services->GetLastErrorMsg();
    int32_t position = 0;
    const std::string back = S.Coder().Reconvert(0, code, 1, 0, position);
    // Reconvert cuts at 255 characters, so a result of exactly that size cannot be told from a cut
    // one and is left out too.
    if (back.size() >= 255) continue;  // cut texts cannot come back
    std::string again;
    ASSERT_EQ(S.Compile(platform::AnsiToWide(back), again), 0) << back << ": " << S.Services->GetLastErrorMsg();
    // The code is compared and not the text, since the rebuilt text is normalized: another
    // spelling is fine as long as it means the same bytes.
    EXPECT_EQ(Hex(again), Hex(code)) << back;
    // The grammar takes back what it wrote, too.
    std::string grammar;
    // The grammar accepts fewer forms than the compiler, Exists and Fields among those it refuses.
    // A refusal here just ends the check for this text.
    if (S.Parse(text, grammar, true, 1) == 0) {
      const std::string grammarBack = S.Coder().Reconvert(0, grammar, 1, 0, position);
      if (grammarBack.size() >= 255) continue;
      std::string grammarAgain;
      ASSERT_EQ(S.Parse(platform::AnsiToWide(grammarBack), grammarAgain, true, 1), 0) << grammarBack;
      EXPECT_EQ(Hex(grammarAgain), Hex(grammar)) << grammarBack;
    }
  }
}

// --- Index texts ------------------------------------------------------------------------------------------

TEST_F(Coders, IndexTextsBecomeIndexVectors) {
  TLongIndexVector v{};
  ASSERT_EQ(S.Coder().TranslateIndexExpression2("Name:10,-$Day", 1, v), 0);
  // The width 10 is stored as 11 bytes for a string key. The minus sign sets the bit 0x8000 in the
  // column number, so column 5 descending is 5 | 0x8000, and the $ in front of Day makes no
  // difference.
  EXPECT_EQ(v[0], (TIndexVectorItem{3, 11, uint8_t(bctString)}));
  EXPECT_EQ(v[1], (TIndexVectorItem{uint16_t(5 | 0x8000), uint16_t(Shop.Orders->GetFieldSize(5)), uint8_t(bctDate)}));
  EXPECT_EQ(v[2], TIndexVectorItem{});
  // A width above the column's size, or of 1, keeps the column's size.
  ASSERT_EQ(S.Coder().TranslateIndexExpression2("Name:99", 1, v), 0);
  EXPECT_EQ(v[0].ByteCount, Shop.Orders->GetFieldSize(3));
  // What the relation writes as an index's definition reads back.
  ASSERT_EQ(S.Coder().TranslateIndexExpression2(Shop.Orders->CalcIndexDefinition(
                                                    [] {
                                                      TLongIndexVector w{};
                                                      w[0] = {3, 11, uint8_t(bctString)};
                                                      w[1] = {uint16_t(7 | 0x8000), 4, uint8_t(bctLongInt)};
                                                      return w;
                                                    }(),
                                                    false, false, 1),
                                                1, v),
            0);
  EXPECT_EQ(v[0], (TIndexVectorItem{3, 11, uint8_t(bctString)}));
  EXPECT_EQ(v[1], (TIndexVectorItem{uint16_t(7 | 0x8000), 4, uint8_t(bctLongInt)}));

  // Eleven columns: too many for the short form only.
  const std::string eleven = "Qty,Qty,Qty,Qty,Qty,Qty,Qty,Qty,Qty,Qty,Qty";
  TIndexVector shortForm{};
  // The short vector refuses the eleventh column with -61, while the long one below takes the same
  // text.
  EXPECT_EQ(S.Coder().TranslateIndexExpression3(eleven, 1, shortForm), -61);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -61);
  EXPECT_EQ(S.Coder().TranslateIndexExpression2(eleven, 1, v), 0);

  // Expression indexes: level 5 tables need the at sign.
  ASSERT_EQ(S.Coder().TranslateIndexExpression2("(@Name + City):20", 1, v), -50);  // City is not of Orders
  ASSERT_EQ(S.Coder().TranslateIndexExpression2("(@Name + 'x'):20", 1, v), 0);
  // 0xFFFF in place of a column number marks an expression key. Its source text, without the outer
  // brackets and the width, is read back through GetIndexVectorText.
  EXPECT_EQ(v[0].ColumnNo, 0xFFFF);
  EXPECT_EQ(v[0].KeyType, uint8_t(bctWideString));
  // Twenty wide characters take 40 bytes, and the key has two more.
  EXPECT_EQ(v[0].ByteCount, 42);
  EXPECT_EQ(GetIndexVectorText(v), "@Name + 'x'");
  ASSERT_EQ(S.Coder().TranslateIndexExpression2("(@Name)", 1, v), 0);
  EXPECT_EQ(v[0].ByteCount, 256);  // no width
  EXPECT_EQ(S.Coder().TranslateIndexExpression2("(Name + 'x')", 1, v), -56);
  EXPECT_EQ(S.Coder().TranslateIndexExpression2("(@Qty * 2)", 1, v), 0);
  EXPECT_EQ(v[0].ByteCount, 9);  // the number and the defined flag the key writer adds
  EXPECT_EQ(v[0].KeyType, uint8_t(bctHugeInt));
  struct TBad {
    const char* Text;
    int16_t Result;
  } bad[] = {{"", -41}, {"()", -98}, {"( )", -98}, {"Nowhere", -50}, {"Qty + 1", -98}, {"Amount, 'x'", -98},
             {"(@Qty", -98}};
  for (const TBad& b : bad) EXPECT_EQ(S.Coder().TranslateIndexExpression2(b.Text, 1, v), b.Result) << b.Text;
  // The sort order's vector keeps the slot of each column.
  TDbIndexVector sort{};
  TBmxRltnIdxSet allowed;
  // The sort order may use columns of several tables, and this set names the slots it may draw
  // from. Without slot 2 Customers.City would not be among them.
  allowed.set(1);
  allowed.set(2);
  ASSERT_EQ(S.Coder().TranslateIndexExpression1("-Customers.City, Orders.Qty", 1, allowed, sort), 0);
  EXPECT_EQ(sort[0], (TDbIndexVectorItem{2, uint16_t(3 | 0x8000), uint16_t(Shop.Customers->GetFieldSize(3)),
                                         uint8_t(bctString), 0}));
  EXPECT_EQ(sort[1], (TDbIndexVectorItem{1, 7, 4, uint8_t(bctLongInt), 0}));
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// The tables layer reaches the coder and the solver only through the
// session services: index texts, expression keys and conversions.
class ThroughTheServices : public ::testing::Test {
protected:
  ThroughTheServices() : Shop(AddShopTables(S, true)) {}
  // Sorts bookmarks for the records 1 to 3 and returns the record numbers in their new order.
  // FindFirst and FindNext walk the positions, and a negative position ends the walk.
  std::vector<int32_t> Sorted(std::string_view definition) {
    TBmxBookmarkList marks(10);
    for (int32_t r = 1; r <= 3; ++r) marks.Append(r);
    EXPECT_EQ(Shop.Orders->SortBookmarks(definition, marks), 0) << definition;
    std::vector<int32_t> order;
    for (int32_t i = marks.FindFirst(); i >= 0; i = marks.FindNext(i)) order.push_back(marks.GetItem(i));
    return order;
  }
  TTestSession S;
  TShop Shop;
};

TEST_F(ThroughTheServices, IndexKeysOfColumnsAndExpressions) {
  EXPECT_EQ(Sorted("Qty"), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(Sorted("-Qty"), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(Sorted("Name:2"), (std::vector<int32_t>{3, 2, 1}));
  // An expression key: the coder compiles it, the solver evaluates it on
  // each record.
  EXPECT_EQ(Sorted("(@Qty * -1)"), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(Sorted("(@Name + 'x'):20"), (std::vector<int32_t>{3, 2, 1}));
  TBmxBookmarkList marks(10);
  // An index expression may name its own table only.
  EXPECT_EQ(Shop.Orders->SortBookmarks("(@Customers.City + Name):20", marks), -50);
  // An index made from an expression text.
  const int16_t index = Shop.Orders->AddIndex("byNegQty", "(@0 - Qty)", false, 0, nullptr);
  // Asserted before the cast below, because a negative error code would turn into a valid-looking
  // index number as uint8_t.
  ASSERT_GE(index, 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(GetIndexVectorText(Shop.Orders->GetIndexFile(uint8_t(index))->GetIV()), "@0 - Qty");
}

TEST_F(ThroughTheServices, ConversionsAndClasses) {
  brenmox::TBmxCoreSolver& seam = *S.Services->GetSolver();
  std::vector<uint8_t> record = Shop.Orders->NewRecord();
  // The text is converted on its way into the integer column, so reading the field back gives the
  // number 12.
  EXPECT_EQ(Shop.Orders->PutField(record, 7, Text(u"12")), 0);
  TBmxVariant v;
  Shop.Orders->GetField(record, 7, v);
  EXPECT_EQ(BmxVariantGetInt64(v), 12);
  // A text that is no number cannot go into an integer column.
  EXPECT_THROW(Shop.Orders->PutField(record, 7, Text(u"twelve")), ETypeMismatch);
  EXPECT_TRUE(Shop.Orders->TypeOkay(bctLongInt, bvkReal));
  // The switch belongs to the solver and changes what the table answers: a real is accepted for an
  // integer column until strict types are on. It is turned off again so that the checks below run
  // under the same rule as those above.
  seam.SetStrictTypes(true);
  EXPECT_FALSE(Shop.Orders->TypeOkay(bctLongInt, bvkReal));
  seam.SetStrictTypes(false);
  EXPECT_EQ(S.Services->GetCoder()->FindClass("exception"), RegisterExceptionClass());
  std::string code;
  TBmxRltnIdxSet used;
  // Transform also reports which tables the expression touches. The bare Qty is resolved to
  // Orders, so bit 1 is set in the result.
  ASSERT_EQ(S.Services->GetCoder()->Transform(0, 1, code, used, u"Qty * 2"), 0);
  EXPECT_TRUE(used.test(1));
  EXPECT_EQ(seam.SolveForRecord(1, Shop.Orders->Records[1], code, v), 0);
  // Record 1 has the quantity 7, and 7 * 2 gives the 14.
  EXPECT_EQ(BmxVariantGetInt64(v), 14);
  EXPECT_TRUE(S.Services->GetCoder()->IstGleicheFormel(1, "Qty*2", "Orders.Qty * 2"));
}

}  // namespace
}  // namespace brenmox::testing
