/*
 * Checks the word table of the expression language, whose rows are numbered from 1 to 297 in
 * collation order and carry a word, a group and a code. FindBmxFunc leads from a word to its group
 * and code; the other functions lead from a row, a group or a code back to names, signatures and
 * kinds. Many expectations are totals or fixed row numbers, so adding or moving a row means
 * adjusting them here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxstring.h"

namespace brenmox {
namespace {

// Compares byte for byte, unlike FindBmxFunc, so the word has to be spelt exactly as in the table,
// capitals and umlauts included.
int32_t RowOf(std::string_view word) {
  for (int32_t row = 1; row <= BmxFuncDescriptionCount; ++row)
    if (GetBmxFuncName2(row) == word) return row;
  return -1;
}

TEST(WordTableTest, FindsWordsWithoutRegardToCaseAndLength) {
  struct Case {
    std::string Word;
    bool Found;
    uint8_t Group, Code;
  };
  const Case cases[] = {
      {"ABS", true, 202, 1},
      {"abs", true, 202, 1},
      {"Abs", true, 202, 1},
      {"\xE4hnlich", true, 0, 136},  // small umlaut
      {"\xC4HNLICH", true, 0, 136},  // in capitals
      {"Gr\xF6\xDF" "er", true, 0, 133},
      {"upto", true, 0, 129},
      {"CurrentRecordId", true, 203, 72},  // 15 characters, the longest
      {"CurrentRecordIdX", false, 0, 0},   // 16
      {std::string(300, 'A'), false, 0, 0},
      {"", false, 0, 0},
      {"NoSuchWord", false, 0, 0},
  };
  // Twice over: the second round answers from what the first one found,
  // and a word not found leaves group and code as they were.
  for (int round = 1; round <= 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Word + " in round " + std::to_string(round));
      // The value 99 marks both results as untouched; 0 would not do, since it is a group that
      // really occurs.
      uint8_t group = 99, code = 99;
      EXPECT_EQ(FindBmxFunc(c.Word, group, code), c.Found);
      EXPECT_EQ(group, c.Found ? c.Group : 99);
      EXPECT_EQ(code, c.Found ? c.Code : 99);
    }
  }
}

TEST(WordTableTest, ManyWordsLookedUpInTurnKeepTheirOwnAnswers) {
  // More words than a thread keeps answers for, each a word of the table,
  // its extension or its prefix, so that kept answers are replaced; the
  // answers are checked against every row collated in turn.
  struct Expected {
    std::string Word;
    const TBmxResWord* Row;
  };
  std::vector<Expected> words;
  for (int32_t row = 1; row <= BmxFuncDescriptionCount; ++row) {
    const std::string name = GetBmxFuncName2(row);
    // Makes 3 * 297 = 891 words. A shortened or lengthened word may happen to be a word itself, so
    // the expected row is searched for and not assumed to be missing.
    for (const std::string& word : {name, name + "x", name.substr(0, name.size() - 1)}) {
      const TBmxResWord* match = nullptr;
      for (int32_t other = 1; other <= BmxFuncDescriptionCount && !match; ++other)
        if (StrCmpIAnsi(word, GetResWord(other)->Name) == 0) match = GetResWord(other);
      words.push_back({word, match});
    }
  }
  for (int round = 1; round <= 2; ++round) {
    for (const Expected& e : words) {
      uint8_t group = 0, code = 0;
      ASSERT_EQ(FindBmxFunc(e.Word, group, code), e.Row != nullptr) << e.Word << " in round " << round;
      if (e.Row) {
        EXPECT_EQ(group, e.Row->Group) << e.Word;
        EXPECT_EQ(code, e.Row->Code) << e.Word;
      }
    }
  }
}

TEST(WordTableTest, EveryRowIsFoundByItsOwnWordInCollationOrder) {
  for (int32_t row = 1; row <= BmxFuncDescriptionCount; ++row) {
    const TBmxResWord* r = GetResWord(row);
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(std::string(r->Name));
    EXPECT_LE(r->Name.size(), 15u);
    uint8_t group = 0, code = 0;
    ASSERT_TRUE(FindBmxFunc(r->Name, group, code));
    // Both calls fill the same two variables, so the checks below see the answer for the capitals;
    // the call before only has to succeed.
    ASSERT_TRUE(FindBmxFunc(ToUpper(r->Name), group, code));
    EXPECT_EQ(group, r->Group);
    EXPECT_EQ(code, r->Code);
    if (row > 1) {
      // Strictly less, so no two rows may hold words that differ only in case.
      EXPECT_LT(StrCmpIAnsi(GetResWord(row - 1)->Name, r->Name), 0);
    }
  }
  EXPECT_EQ(GetResWord(0), nullptr);
  EXPECT_EQ(GetResWord(298), nullptr);
  EXPECT_EQ(GetResWords().size(), 297u);
  EXPECT_EQ(GetBmxFuncDescriptionCount(), 297);
}

TEST(WordTableTest, UmlautsSortWithTheirBaseLetter) {
  // In Latin-1 the byte 0xC4 comes after all plain letters, so ordering by bytes would put this
  // word behind "z". Collation places it between Access and Alles, as if it began with A.
  const int32_t ahnlich = RowOf("\xC4hnlich");
  EXPECT_EQ(ahnlich, RowOf("Access") + 1);
  EXPECT_EQ(ahnlich, RowOf("Alles") - 1);
  const int32_t laenge = RowOf("L\xE4nge");
  EXPECT_EQ(laenge, RowOf("LabelNr") + 1);
  EXPECT_EQ(laenge, RowOf("Last") - 1);
  EXPECT_EQ(RowOf("Day"), 55);
  EXPECT_EQ(RowOf("Tag"), 261);
  EXPECT_EQ(FindBmxFuncDescription(200, 1), 55);
  EXPECT_EQ(FindBmxFuncDescription(205, 1), -1);
}

TEST(WordTableTest, GroupsHoldTheirRows) {
  // Empty groups are listed with 0. Because the sum has to reach 297, a row filed under a group
  // missing from this list is noticed.
  const std::map<int, int32_t> counts = {{0, 54},  {200, 25}, {201, 32}, {202, 17}, {203, 72}, {204, 9},
                                         {205, 0}, {206, 5},   {207, 68}, {208, 0},  {209, 2},  {227, 13}};
  int32_t total = 0;
  for (const auto& [group, count] : counts) {
    EXPECT_EQ(NFuncs(uint8_t(group)), count) << group;
    total += count;
  }
  EXPECT_EQ(total, 297);

  struct Case {
    int32_t N;
    const char* Name;
    int16_t Language;
  };
  // N counts from 1 within the group. Group 227 has 13 rows, so 0 and 14 lie outside and give an
  // empty name; the -1 set beforehand shows that language is written even then, with 0.
  for (const Case& c : {Case{1, "Avg", flEnglish}, Case{7, "Mean", flEnglish}, Case{13, "ZSum", flEnglish},
                        Case{14, "", 0}, Case{0, "", 0}}) {
    int16_t language = -1;
    EXPECT_EQ(FuncName(227, c.N, language), c.Name) << c.N;
    EXPECT_EQ(language, c.Language) << c.N;
  }
  int16_t language = 0;
  EXPECT_EQ(FuncName(200, 20, language), "Stunde");  // Second, Sekunde, Stunde, Tag ... in order
  EXPECT_EQ(language, flGerman);
}

TEST(WordTableTest, CodesNameTheirFirstEnglishWord) {
  struct Case {
    uint8_t Group, Code;
    const char* Name;
  };
  // A code without a word to show gives an empty name, and so does group 205, which has no rows.
  const Case cases[] = {
      {201, 3, "Upper"},   {201, 9, "Asc"},    {227, 10, "Avg"},      {0, 213, "Choice"},
      {0, 219, "CountRecs"}, {0, 218, "Exists"}, {207, 9, "FileNo"},  {0, 217, "Link"},
      {0, 222, "LinkSum"}, {207, 27, "NTimes"}, {207, 36, "Rechts"},  {0, 44, "and"},
      {0, 132, ""},        {0, 211, ""},       {200, 1, "Day"},       {205, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetBmxFuncName(c.Group, c.Code), c.Name) << int(c.Group) << "/" << int(c.Code);
}

TEST(WordTableTest, ParameterCountsAndSignatures) {
  struct Case {
    const char* Word;
    int32_t Max, Min;
    const char* Signature;
  };
  // Max counts the parameters in the signature and Min those a call cannot leave out: Str lists
  // six and needs one. The signature has no parentheses when there are no parameters, as in Now,
  // and no type at the end when there is no result, as in SetField.
  const Case cases[] = {
      {"IntervalBound", 4, 2,
       "(TimeStamp: DateTime; Interval, Bound: Integer; Offset: DateTime): DateTime"},
      {"Str", 6, 1,
       "(Value: Real; Width, Precision: Integer; ThousandSeparator, FillChar, DecimalChar: String): String"},
      {"Now", 0, 0, ": Time"},
      {"Abs", 1, 1, "(X: Real): Real"},
      {"Div", 0, 0, ": Integer"},
      {"and", 0, 0, "*Weder Parameter noch R\xFC" "ckgabewert*"},
      {"SetField", 3, 3, "(Table, FieldNo: Integer; Value: String)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Word);
    const int32_t row = RowOf(c.Word);
    ASSERT_GT(row, 0);
    EXPECT_EQ(GetBmxFuncMaxParams(row), c.Max);
    EXPECT_EQ(GetBmxFuncMinParams(row), c.Min);
    EXPECT_EQ(GetBmxFuncSignature(row), c.Signature);
  }
  const int32_t abs = RowOf("Abs");
  EXPECT_EQ(GetBmxFuncResultType(abs), "Real");
  EXPECT_EQ(GetBmxFuncText(abs), "Removes the sign from a number.");
  EXPECT_EQ(GetBmxFuncSignature(0), "");
  EXPECT_EQ(GetBmxFuncMaxParams(298), 0);
}

TEST(WordTableTest, KindsFollowTheirLists) {
  // The four totals below add up, 40 + 26 + 115 + 116 = 297, so no row can have a kind other than
  // 0 to 3.
  std::map<int32_t, int32_t> perKind;
  for (int32_t row = 1; row <= BmxFuncDescriptionCount; ++row) ++perKind[GetBmxFuncSort(row)];
  // A misspelt name in one of the kind lists would leave its row at kind 1.
  EXPECT_EQ(perKind[0], 40);
  EXPECT_EQ(perKind[2], 26);
  EXPECT_EQ(perKind[3], 115);
  EXPECT_EQ(perKind[1], 116);
  EXPECT_EQ(GetBmxFuncSort(RowOf("Choice")), 1);
  EXPECT_EQ(GetBmxFuncSort(RowOf("XWert")), 3);
  EXPECT_EQ(GetBmxFuncSort(RowOf("Enth\xE4lt")), 0);
}

TEST(WordTableTest, ColumnTypeNamesAreShiftedByOne) {
  struct Case {
    int32_t Type;
    const char* Name;
  };
  // Type -1 is the first with a name and 21 the last; one step beyond either end gives an empty
  // name.
  for (const Case& c : {Case{-1, "NULL"}, Case{0, "Char"}, Case{8, "Enum"}, Case{10, "Link"}, Case{12, "Relation"},
                        Case{21, "Guid"}, Case{22, ""}, Case{-2, ""}})
    EXPECT_EQ(GetColumnTypeName(c.Type), c.Name) << c.Type;
}

}  // namespace
}  // namespace brenmox
