/*
 * Checks the byte format of compiled expressions from both sides: writers build code in a
 * std::string, and the expected bytes, extractors and StepOver walkers then confirm it. Positions
 * are 1-based throughout, so the byte at pos is code[pos - 1] and a complete read ends at size +
 * 1. Numbers of more than one byte are stored low byte first. Constructs whose length is known
 * late are written in two steps: a Begin or placeholder call returns a position, which the
 * matching End, Patch or Finish call needs once the content stands. Damaged input must give an
 * error or false.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/foundation/bmxdate.h"

namespace brenmox {
namespace {

// Takes ints so that values above 127 need no casts at the call, and pushes byte by byte so that
// zero bytes are kept; a plain string literal would end at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}

// Gives three bytes, the tag and a 16-bit number with the low byte first: Variable(1) is 255, 1,
// 0.
std::string Variable(uint16_t number) {
  std::string code;
  Append3(code, tgVariable, number);
  return code;
}

// Steps over a comparison the way the solver reads one: an expression, then
// a relational operator with what it needs.
int16_t StepOverComparison(std::string_view code, int32_t& pos) {
  if (int16_t e = StepOverExpression(code, pos); e != 0) return e;
  // An expression with nothing after it is complete, and the check also keeps the read of the
  // operator byte inside the string.
  if (pos > int32_t(code.size())) return 0;
  const uint8_t op = uint8_t(code[size_t(pos - 1)]);
  // The list after IN carries its own length, so it is stepped over as a single token and not as
  // an expression.
  if (op == tgIn) {
    ++pos;
    return StepOverToken(code, pos);
  }
  if (op == tgFrom) {
    ++pos;
    if (int16_t e = StepOverExpression(code, pos); e != 0) return e;
    // FROM needs its UPTO: the end of the code or another byte at this place is malformed and
    // answers 45, the code the walkers give for a wrong tag.
    if (pos > int32_t(code.size()) || uint8_t(code[size_t(pos - 1)]) != tgUpto) return 45;
    ++pos;
    return StepOverExpression(code, pos);
  }
  if (op >= tgLess && op <= tgSimilar) {
    ++pos;
    return StepOverExpression(code, pos);
  }
  return 0;
}

// ------------------------------------------------------------- the format's vectors

TEST(CompiledCodeTest, WritersProduceTheKnownVectors) {
  struct Case {
    const char* What;
    std::string Code;
    std::string Expected;
  };
  std::vector<Case> cases;
  const auto literal = [](int64_t v) {
    std::string c;
    AppendIntegerLiteral(c, v);
    return c;
  };
  // The smallest form that holds the value is chosen: tag 68 with one byte up to 255, tag 67 with
  // two bytes up to 65535, otherwise tag 66 with eight. 256 becomes 0, 1, which is 0 + 1 * 256.
  // Negative values take the eight-byte form, however small.
  cases.push_back({"255", literal(255), Bytes({68, 255})});
  cases.push_back({"256", literal(256), Bytes({67, 0, 1})});
  cases.push_back({"65536", literal(65536), Bytes({66, 0, 0, 1, 0, 0, 0, 0, 0})});
  cases.push_back({"-1", literal(-1), Bytes({66, 255, 255, 255, 255, 255, 255, 255, 255})});
  {
    std::string c;
    AppendStringLiteral(c, u"");
    cases.push_back({"empty string", c, Bytes({65, 0, 0})});
  }
  {
    std::string c;
    AppendStringLiteral(c, u"\r");  // ^M
    cases.push_back({"^M", c, Bytes({65, 1, 0, 13, 0})});
  }
  {
    // x in [1, 2]
    std::string c = Variable(1);
    // BeginInList writes 138, 224 and room for a four-byte length; EndInList fills that in through
    // m. Here it is 5, for the bytes 68, 1, 44, 68, 2.
    const int32_t m = BeginInList(c);
    AppendIntegerLiteral(c, 1);
    c.push_back(char(tgAnd));
    AppendIntegerLiteral(c, 2);
    EndInList(c, m);
    cases.push_back({"IN list", c, Bytes({255, 1, 0, 138, 224, 5, 0, 0, 0, 68, 1, 44, 68, 2})});
  }
  {
    // x from 1 upto 5
    std::string c = Variable(1);
    c.push_back(char(tgFrom));
    AppendIntegerLiteral(c, 1);
    c.push_back(char(tgUpto));
    AppendIntegerLiteral(c, 5);
    cases.push_back({"FROM...UPTO", c, Bytes({255, 1, 0, 127, 68, 1, 129, 68, 5})});
  }
  {
    // P(1, 2), P being procedure 3
    std::string c;
    Append3(c, tgProcedure, 3);
    c.push_back(char(tgOpen));
    AppendIntegerLiteral(c, 1);
    c.push_back(char(tgAnd));
    AppendIntegerLiteral(c, 2);
    c.push_back(char(tgClose));
    cases.push_back({"procedure call", c, Bytes({223, 3, 0, 40, 68, 1, 44, 68, 2, 41})});
  }
  cases.push_back({"True, ja", literal(1), Bytes({68, 1})});
  {
    TBmxChain chain;
    // Count is the number of links, so one step more than Count is stored: two links have three
    // steps. Each step takes three bytes, a one-byte value and a two-byte one; 265 is written as
    // 9, 1, since 9 + 1 * 256 = 265.
    chain.Count = 2;
    chain.Steps[0] = {1, 4};
    chain.Steps[1] = {2, 7};
    chain.Steps[2] = {3, 265};
    std::string c;
    ASSERT_TRUE(AppendChain(c, chain));
    cases.push_back({"two-link chain", c, Bytes({254, 2, 1, 4, 0, 2, 7, 0, 3, 9, 1})});
  }
  {
    // Both words compile to a call inside a call: 200 with a sub-code byte, and in its parentheses
    // 207 with a sub-code of its own and no arguments.
    const auto stamp = [](uint8_t text, uint8_t now) {
      std::string c;
      c.push_back(char(200));
      c.push_back(char(text));
      c.push_back(char(tgOpen));
      c.push_back(char(207));
      c.push_back(char(now));
      c.push_back(char(tgClose));
      return c;
    };
    cases.push_back({"today", stamp(5, 33), Bytes({200, 5, 40, 207, 33, 41})});
    cases.push_back({"now", stamp(4, 34), Bytes({200, 4, 40, 207, 34, 41})});
  }
  {
    // a and b, b being 4 bytes: the skip field counts them.
    std::string c = Variable(1);
    c.push_back(char(tgAnd));
    // The placeholder goes directly behind the operator and before the right operand, because
    // PatchSkipField counts what has been appended since. Here that is 126, 255, 2, 0, so the
    // field reads 252, 4, 0.
    const int32_t last = AppendSkipPlaceholder(c);
    c.push_back(char(tgNot));
    c += Variable(2);
    ASSERT_TRUE(PatchSkipField(c, last));
    cases.push_back({"a and b", c, Bytes({255, 1, 0, 44, 252, 4, 0, 126, 255, 2, 0})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Code, c.Expected);
    // Every vector is one complete piece of code for the walkers.
    int32_t pos = 1;
    int16_t e = 0;
    // Comparisons joined by AND are walked one after another. The loop ends on an error or when
    // pos has passed the last byte, and a stop before that must be at a tgAnd.
    while (e == 0 && pos <= int32_t(c.Code.size())) {
      e = StepOverComparison(c.Code, pos);
      if (e == 0 && pos <= int32_t(c.Code.size())) {
        ASSERT_EQ(uint8_t(c.Code[size_t(pos - 1)]), tgAnd);
        ++pos;
        // The skip field is optional and three bytes long, its tag and a two-byte count. It has to
        // be passed here because it belongs to the operator and not to the expression that
        // follows.
        if (pos <= int32_t(c.Code.size()) && uint8_t(c.Code[size_t(pos - 1)]) == tgSkip) pos += 3;
        while (pos <= int32_t(c.Code.size()) && uint8_t(c.Code[size_t(pos - 1)]) == tgNot) ++pos;
      }
    }
    EXPECT_EQ(e, 0);
    EXPECT_EQ(pos, int32_t(c.Code.size()) + 1);
  }
}

TEST(CompiledCodeTest, LiteralsReadBackAtTheEdgesOfTheirSizes) {
  struct IntCase {
    int64_t Value;
    size_t Size;
  };
  // The values sit on both sides of each change of size: 255 and 256, 65535 and 65536, and 0 and
  // -1, where the sign alone forces the nine-byte form.
  for (const IntCase& c : {IntCase{0, 2}, IntCase{255, 2}, IntCase{256, 3}, IntCase{65535, 3}, IntCase{65536, 9},
                           IntCase{-1, 9}, IntCase{std::numeric_limits<int64_t>::min(), 9},
                           IntCase{std::numeric_limits<int64_t>::max(), 9}}) {
    std::string code;
    AppendIntegerLiteral(code, c.Value);
    EXPECT_EQ(code.size(), c.Size) << c.Value;
    int32_t pos = 1;
    // Starts at a value that is not success, so the check below fails if ExtractInteger does not
    // set error itself.
    int16_t error = -1;
    EXPECT_EQ(ExtractInteger(code, pos, error), c.Value);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pos, int32_t(c.Size) + 1);
  }
  for (double x : {0.0, -0.0, 1e308, -4.9e-324, std::numeric_limits<double>::infinity()}) {
    std::string code;
    AppendRealLiteral(code, x);
    ASSERT_EQ(code.size(), 9u);
    // ExtractDouble reads the bare eight bytes, so pos starts behind the tag. ExtractInteger above
    // starts on the tag, since it needs that to know the size.
    int32_t pos = 2;
    int16_t error = -1;
    const double back = ExtractDouble(code, pos, error);
    // Compared as bytes because -0.0 == 0.0 holds for doubles and would hide a lost sign.
    EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << x;
  }
  // The character count is stored in two bytes, so 65535 is the longest text that can be written.
  // The next length is refused further down, and the code written before it must stay as it was.
  for (size_t n : {size_t(0), size_t(1), size_t(65535)}) {
    std::u16string text(n, u'\u20AC');
    std::string code;
    ASSERT_TRUE(AppendStringLiteral(code, text));
    int32_t pos = 2;
    EXPECT_EQ(ExtractWideString(code, pos), text);
    EXPECT_EQ(pos, int32_t(code.size()) + 1);
  }
  std::string code = "x";
  EXPECT_FALSE(AppendStringLiteral(code, std::u16string(65536, u'a')));
  EXPECT_EQ(code, "x");

  // The last millisecond of a day: 24 * 60 * 60 * 1000 - 1 = 86399999.
  const TBmxTimeStamp stamp{NormDate(9999, 12, 31), 86399999};
  TBmxVariant v;
  struct KindCase {
    const char* What;
    void (*Set)(TBmxVariant&);
    std::string Expected;
  };
  // The packed date bytes 0x21, 0x02 read as 0x0221 = 1 + 32 + 512, not as the day count 367. A
  // time alone takes eight bytes, but beside a date it takes four: 0xE8, 0x03 is 232 + 3 * 256 =
  // 1000.
  const KindCase kinds[] = {
      {"integer", [](TBmxVariant& v) { BmxVariantSetInt64Value(v, 300); }, Bytes({67, 44, 1})},
      {"time", [](TBmxVariant& v) { BmxVariantSetTimeValue(v, 1); }, Bytes({94, 1, 0, 0, 0, 0, 0, 0, 0})},
      // A day count is written as a packed date: day 367 is 1 January of year 1.
      {"date", [](TBmxVariant& v) { BmxVariantSetDateValue(v, 367); }, Bytes({95, 0x21, 0x02, 0, 0})},
      {"date and time",
       [](TBmxVariant& v) { BmxVariantSetDateTimeValue(v, TBmxTimeStamp{NormDate(1, 1, 1), 1000}); },
       Bytes({96, 0x21, 0x02, 0, 0, 0xE8, 0x03, 0, 0})},
      {"string", [](TBmxVariant& v) { BmxVariantSetStringValue(v, u"A"); }, Bytes({65, 1, 0, 65, 0})},
  };
  for (const KindCase& k : kinds) {
    k.Set(v);
    std::string written;
    EXPECT_TRUE(WriteLiteral(written, v)) << k.What;
    EXPECT_EQ(written, k.Expected) << k.What;
  }
  // Null has no literal form: WriteLiteral answers false and must not leave a tag behind.
  BmxVariantSetNullValue(v);
  std::string written;
  EXPECT_FALSE(WriteLiteral(written, v));
  EXPECT_TRUE(written.empty());

  written.clear();
  AppendDateTimeLiteral(written, stamp);
  int32_t pos = 2;
  int16_t error = 0;
  EXPECT_EQ(ExtractTimeStamp(written, pos, error), stamp);
  written.clear();
  AppendDateLiteral(written, -5);  // a negative date stays what it is
  pos = 2;
  EXPECT_EQ(ExtractLongInt(written, pos, error), -5);
}

TEST(CompiledCodeTest, RelationSetsAndChainsKeepEverySlot) {
  TBmxRltnIdxSet set;
  // Slot n is bit n % 8 of byte n / 8. Slots 0 and 7 give 0x81 in the first byte, slot 8 gives
  // 0x01 in the second and slot 255 gives 0x80 in the last, which also shows that no slot is
  // shifted.
  for (int slot : {0, 7, 8, 255}) set.set(size_t(slot));
  std::string code;
  AppendRltnIdxSet(code, set);
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(uint8_t(code[0]), 0x81);
  EXPECT_EQ(uint8_t(code[1]), 0x01);
  EXPECT_EQ(uint8_t(code[31]), 0x80);
  int32_t pos = 1;
  TBmxRltnIdxSet back;
  ASSERT_TRUE(ExtractRltnIdxSet(code, pos, back));
  EXPECT_EQ(back, set);
  // From the second byte on just 31 of the 32 bytes are left, so the read fails and pos stays
  // where it was.
  pos = 2;
  EXPECT_FALSE(ExtractRltnIdxSet(code, pos, back));
  EXPECT_EQ(pos, 2);

  for (uint8_t count : {uint8_t(0), uint8_t(15)}) {
    TBmxChain chain;
    chain.Count = count;
    for (int i = 0; i <= count; ++i) chain.Steps[size_t(i)] = {uint8_t(i + 1), uint16_t(1000 + i)};
    code.clear();
    ASSERT_TRUE(AppendChain(code, chain));
    // Tag and count take two bytes and the count + 1 steps three each: 2 + 3 * (count + 1) = 3 *
    // count + 5, so 5 bytes for no link and 50 for 15.
    EXPECT_EQ(code.size(), size_t(3 * count + 5));
    pos = 1;
    TBmxChain read;
    ASSERT_TRUE(ExtractDirectChain(code, pos, read));
    EXPECT_EQ(read.Count, count);
    EXPECT_EQ(read.Steps[count], chain.Steps[count]);
  }
  TBmxChain tooLong;
  // 15 links are the most a chain can hold. Sixteen are refused before the first byte is written.
  tooLong.Count = 16;
  code.clear();
  EXPECT_FALSE(AppendChain(code, tooLong));
  EXPECT_TRUE(code.empty());
}

// ------------------------------------------------------------------ skip fields

TEST(CompiledCodeTest, SkipFieldsCountTheRightOperand) {
  std::string code = Variable(1);
  code.push_back(char(tgOr));
  const int32_t last = AppendSkipPlaceholder(code);
  code.append(std::string(65535, char(tgPlus)));
  ASSERT_TRUE(PatchSkipField(code, last));
  uint16_t count = 0;
  // ReadSkipField is given the position of the operator, 4 here behind the three bytes of the
  // variable, and not that of the field.
  ASSERT_TRUE(ReadSkipField(code, 4, count));
  EXPECT_EQ(count, 65535);

  // One byte more does not fit: the optional field is left out.
  code = Variable(1);
  code.push_back(char(tgOr));
  const int32_t last2 = AppendSkipPlaceholder(code);
  code.append(std::string(65536, char(tgPlus)));
  EXPECT_FALSE(PatchSkipField(code, last2));
  // A failed patch takes the three placeholder bytes out again: variable, operator and operand
  // remain, 4 + 65536 bytes, and the code stays valid without the field.
  EXPECT_EQ(code.size(), 4u + 65536);
  EXPECT_FALSE(ReadSkipField(code, 4, count));

  // The solver's repair inserts the field once.
  code = Variable(1) + Bytes({44}) + Variable(2);
  ASSERT_TRUE(InsertSkipField(code, 4, 3));
  EXPECT_EQ(code, Bytes({255, 1, 0, 44, 252, 3, 0, 255, 2, 0}));
  // A field is already behind this operator. A second one would be taken for the start of the
  // right operand.
  EXPECT_FALSE(InsertSkipField(code, 4, 3));
  EXPECT_FALSE(InsertSkipField(code, 1, 3));      // no operator there
  EXPECT_FALSE(InsertSkipField(code, 4, 70000));  // does not fit
  ASSERT_TRUE(ReadSkipField(code, 4, count));
  EXPECT_EQ(count, 3);
}

// ------------------------------------------------------------- IN lists, CHOICE

TEST(CompiledCodeTest, InListsAreBoundedByTheirLength) {
  std::string code;
  const int32_t m = BeginInList(code);
  AppendIntegerLiteral(code, 7);
  EndInList(code, m);
  // The code is 138, 224, 2, 0, 0, 0, 68, 7. Reading starts at the 224 in position 2, the content
  // starts at 7 and is 2 long, and the next byte would be 9.
  int32_t pos = 2, start = 0, length = 0;
  ASSERT_TRUE(ExtractInList(code, pos, start, length));
  EXPECT_EQ(start, 7);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(pos, 9);

  // A length of 3 is one byte more than is there, -1 would run backwards, and the largest int32_t
  // would overflow if it were simply added to the start.
  for (int32_t bad : {3, -1, std::numeric_limits<int32_t>::max()}) {
    std::string damaged = code;
    TokensWriteInt32(damaged, bad, 3);
    pos = 2;
    EXPECT_FALSE(ExtractInList(damaged, pos, start, length)) << bad;
    EXPECT_EQ(pos, 2);
  }
}

TEST(CompiledCodeTest, ChoiceTablesSelectTheirAlternatives) {
  // Choice(s, 10, 20, 30), optionally with the byte 0 the character-level
  // compiler writes after the area.
  for (bool trailingZero : {false, true}) {
    std::string code;
    code.push_back(char(tgChoice));
    const int32_t area = int32_t(code.size()) + 1;
    std::vector<uint16_t> starts;
    code += Variable(9);
    for (int v : {10, 20, 30}) {
      code.push_back(char(tgAnd));
      // Offsets are 1-based within the area, not within the code, so they still hold once the
      // table is inserted before it. The first alternative follows three variable bytes and a
      // separator and gets 5; the next two get 8 and 11.
      starts.push_back(uint16_t(code.size() - (area - 1) + 1));
      AppendIntegerLiteral(code, v);
    }
    if (trailingZero) code.push_back('\0');
    ASSERT_TRUE(InsertChoiceTable(code, area, starts));

    int32_t pos = 2;
    TChoiceTable table;
    ASSERT_TRUE(ExtractChoiceTable(code, pos, table));
    // The selector counts as an argument too: one selector and three alternatives make 4.
    EXPECT_EQ(table.Count, 4);
    EXPECT_EQ(pos, int32_t(code.size()) + 1);
    struct Pick {
      int64_t Selector;
      int64_t Value;
    };
    // Selectors outside 1 to 3 fall to the last alternative, so 0, -1 and 4 give 30 just as 3
    // does.
    for (const Pick& p : {Pick{1, 10}, Pick{2, 20}, Pick{3, 30}, Pick{0, 30}, Pick{-1, 30}, Pick{4, 30}}) {
      int32_t start = 0, end = 0;
      ChoiceAlternative(table, p.Selector, start, end);
      int16_t error = 0;
      EXPECT_EQ(ExtractInteger(code, start, error), p.Value) << p.Selector;
      // ExtractInteger has moved start past the literal, so this shows that the literal does not
      // reach beyond the end of its alternative.
      EXPECT_LE(start, end) << p.Selector;
    }
    pos = 1;
    EXPECT_EQ(StepOverFactor(code, pos), 0);
    EXPECT_EQ(pos, int32_t(code.size()) + 1);
  }

  // Offsets that point outside the area, or an area past the end.
  const std::string damaged[] = {
      Bytes({2, 0, 9, 0, 3, 0, 68, 1, 44}),  // offset 9 beyond an area of 3
      Bytes({2, 0, 1, 0, 40, 0, 68, 1}),     // area of 40 bytes, 2 there
      Bytes({0, 0}),                         // no arguments at all
      Bytes({200, 0}),                       // offsets missing
  };
  for (const std::string& d : damaged) {
    int32_t pos = 1;
    TChoiceTable table;
    EXPECT_FALSE(ExtractChoiceTable(d, pos, table)) << testing::PrintToString(d);
    EXPECT_EQ(pos, 1);
  }
}

TEST(CompiledCodeTest, LinkAggregatesCarryTheirRelationsAndArgument) {
  std::string code;
  const int32_t setPos = BeginLinkAggregate(code, tgCountRecs);
  const int32_t open = int32_t(code.size()) + 1;
  code.push_back(char(tgOpen));
  AppendField(code, 2, 5);
  code.push_back(char(tgEqual));
  AppendIntegerLiteral(code, 1);
  code.push_back(char(tgClose));
  TBmxRltnIdxSet set;
  set.set(2);
  // The relations are known only after the argument is compiled, so the set is filled in now. The
  // opening parenthesis becomes a length byte and the closing one goes, which leaves tag, 32 set
  // bytes, length and 7 argument bytes.
  ASSERT_TRUE(FinishLinkAggregate(code, setPos, set, open));
  ASSERT_EQ(code.size(), 1u + 32 + 1 + 7);
  EXPECT_EQ(uint8_t(code[33]), 7);

  int32_t pos = 1;
  TBmxRltnIdxSet readSet;
  std::string argument;
  ASSERT_TRUE(ExtractLinkAggregate(code, pos, readSet, argument));
  EXPECT_EQ(readSet, set);
  EXPECT_EQ(argument, Bytes({185, 2, 5, 0, 130, 68, 1}));
  EXPECT_EQ(pos, int32_t(code.size()) + 1);

  // An argument of 256 bytes does not fit its length byte.
  std::string tooLong;
  const int32_t setPos2 = BeginLinkAggregate(tooLong, tgLink);
  const int32_t open2 = int32_t(tooLong.size()) + 1;
  tooLong.push_back(char(tgOpen));
  tooLong.append(256, char(tgPlus));
  tooLong.push_back(char(tgClose));
  const std::string before = tooLong;
  EXPECT_FALSE(FinishLinkAggregate(tooLong, setPos2, set, open2));
  EXPECT_EQ(tooLong, before);

  pos = 1;
  // The first 38 of 41 bytes hold 4 of the 7 argument bytes that the length byte announces.
  EXPECT_FALSE(ExtractLinkAggregate(code.substr(0, 38), pos, readSet, argument));
  EXPECT_EQ(pos, 1);
}

TEST(CompiledCodeTest, OutputFormatMarkers) {
  struct Case {
    std::string Code;
    bool Found;
    uint8_t Alignment;
    int64_t Width;
    uint8_t Separator;
    bool Flag;
    int32_t End;
  };
  // After the alignment byte and an integer literal for the width, separator and flag are each
  // optional. In the third case the separator 95 is taken and the 44 behind it is left for the
  // caller, so pos ends at 5. Without a width nothing is consumed.
  const Case cases[] = {
      {Bytes({90, 68, 10, 46, 70}), true, 90, 10, 46, true, 6},
      {Bytes({58, 67, 0, 1}), true, 58, 256, 0, false, 5},
      {Bytes({89, 68, 5, 95, 44}), true, 89, 5, 95, false, 5},
      {Bytes({88, 68, 3, 70}), true, 88, 3, 0, true, 5},
      {Bytes({88, 64}), false, 0, 0, 0, false, 1},  // no integer literal
      {Bytes({44, 68, 1}), false, 0, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    int32_t pos = 1;
    TBmxOutputMarker f;
    ASSERT_EQ(ExtractOutputFormat(c.Code, pos, f), c.Found) << testing::PrintToString(c.Code);
    EXPECT_EQ(pos, c.End);
    if (!c.Found) continue;
    EXPECT_EQ(f.Alignment, c.Alignment);
    EXPECT_EQ(f.Width, c.Width);
    EXPECT_EQ(f.Separator, c.Separator);
    EXPECT_EQ(f.Flag, c.Flag);
  }
}

// ------------------------------------------------------------------------ walkers

TEST(CompiledCodeTest, WalkersStepOverFactorsAndArguments) {
  // Abs(-x[1, 2] * 3) ; 2, then a string member call on an object
  std::string code;
  code.push_back(char(202));
  code.push_back(char(1));
  code.push_back(char(tgOpen));
  code.push_back(char(tgMinus));
  Append3(code, tgArray, 4);
  code.push_back(char(2));
  code.push_back(char(tgIndexOpen));
  AppendIntegerLiteral(code, 1);
  code.push_back(char(tgAnd));
  AppendIntegerLiteral(code, 2);
  code.push_back(char(tgIndexClose));
  code.push_back(char(tgMul));
  AppendIntegerLiteral(code, 3);
  code.push_back(char(tgClose));
  // The factor ends with the closing parenthesis of the call. The rounding behind it belongs to
  // the expression, which is why the two walkers stop at different places from the same start.
  const int32_t absEnd = int32_t(code.size()) + 1;
  code.push_back(char(tgRound));
  AppendIntegerLiteral(code, 2);
  const int32_t exprEnd = int32_t(code.size()) + 1;

  int32_t pos = 1;
  EXPECT_EQ(StepOverFactor(code, pos), 0);
  EXPECT_EQ(pos, absEnd);
  pos = 1;
  EXPECT_EQ(StepOverExpression(code, pos), 0);
  EXPECT_EQ(pos, exprEnd);

  // Arguments end at their own separator, not at one inside brackets.
  std::string args = Variable(1);
  args.push_back(char(tgOpen));
  args += Variable(2);
  args.push_back(char(tgAnd));
  args += Variable(3);
  args.push_back(char(tgClose));
  const int32_t firstEnd = int32_t(args.size()) + 1;
  args.push_back(char(tgAnd));
  // In UTF-16 this text holds the bytes 44 and 41, the same as tgAnd and tgClose. A walker that
  // searched for bytes instead of stepping over whole tokens would stop inside it.
  AppendStringLiteral(args, u",)");  // separator bytes inside a literal
  args.push_back(char(tgClose));
  pos = 1;
  EXPECT_EQ(StepOverArgument(args, pos), 0);
  EXPECT_EQ(pos, firstEnd);
  ++pos;
  EXPECT_EQ(StepOverArgument(args, pos), 0);
  EXPECT_EQ(uint8_t(args[size_t(pos - 1)]), tgClose);
  EXPECT_EQ(pos, int32_t(args.size()));

  // A variable assigned an expression, an object member with arguments.
  std::string member = Variable(5);
  member.push_back(char(tgDot));
  Append3(member, tgMethod, 2);
  member.push_back(char(tgOpen));
  AppendIntegerLiteral(member, 1);
  member.push_back(char(tgClose));
  // An assignment is part of the factor and takes a whole expression on its right, so the walk
  // must go past the tgPlus to the end.
  member.push_back(char(tgAssign));
  AppendIntegerLiteral(member, 1);
  member.push_back(char(tgPlus));
  AppendIntegerLiteral(member, 2);
  pos = 1;
  EXPECT_EQ(StepOverFactor(member, pos), 0);
  EXPECT_EQ(pos, int32_t(member.size()) + 1);
}

TEST(CompiledCodeTest, WalkersReportDamagedCode) {
  struct Case {
    const char* What;
    std::string Code;
    int16_t Error;
  };
  std::string deep;
  // Each assignment holds the next one as its right side, so every level nests deeper. The walker
  // has to give up with 45 at some depth below 5000 rather than use up the stack.
  for (int i = 0; i < 5000; ++i) deep += Variable(1) + Bytes({253});
  deep += Bytes({68, 1});
  // 41 means that the code ends before the construct does, 45 that a byte is wrong where it
  // stands. The chain with count 16 is cut short as well, but its count is refused first and gives
  // 45.
  const Case cases[] = {
      {"unknown tag", Bytes({137}), 45},
      {"tag of no factor", Bytes({130, 68, 1}), 45},
      {"literal cut short", Bytes({66, 1, 2}), 41},
      {"string past the end", Bytes({65, 9, 0, 1, 0}), 41},
      {"open parenthesis", Bytes({40, 68, 1}), 41},
      {"function without sub-code", Bytes({203}), 41},
      {"array without indexes", Bytes({251, 1, 0, 1, 68, 1}), 45},
      {"chain of 17 steps", Bytes({254, 16, 1, 1, 1}), 45},
      {"link aggregate past the end", Bytes({217}) + std::string(32, '\0') + Bytes({5, 68}), 41},
      {"NLOOP without its area", Bytes({215, 68, 1}), 45},
      {"rounding without a number", Bytes({68, 1, 59, 64, 0, 0, 0, 0, 0, 0, 0, 0}), 45},
      {"assignments nested too deep", deep, 45},
      {"empty", "", 41},
  };
  for (const Case& c : cases) {
    int32_t pos = 1;
    EXPECT_EQ(StepOverExpression(c.Code, pos), c.Error) << c.What;
    // Even after an error pos is at most one past the end, so a caller can still compare it with
    // the size.
    EXPECT_LE(pos, int32_t(c.Code.size()) + 1) << c.What;
  }
  // Many unary signs are no recursion.
  std::string signs(200000, char(tgMinus));
  signs += Bytes({68, 1});
  int32_t pos = 1;
  // The depth limit on nested assignments must not apply to signs: all 200000 are passed and the
  // literal behind them is read.
  EXPECT_EQ(StepOverFactor(signs, pos), 0);
  EXPECT_EQ(pos, int32_t(signs.size()) + 1);
}

}  // namespace
}  // namespace brenmox
