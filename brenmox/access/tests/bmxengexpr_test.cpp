// Expressions, index information, the function catalogue, variables and
// full-text indexes through the engine interface on real databases.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"

namespace brenmox::testing {
namespace {

// Each test starts from a new database holding one table, Items, and the three handles on it. The
// session opens the relation, and the table handle is made from the relation. A call is given the
// handle of its own level, and the expected codes tell which level refused: -105 for a session,
// -17 for a relation, -101 for a table.
class EngineExpr : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
    // The order of the fields matters: Note is the third column, and the full-text test writes it
    // by that number.
    ASSERT_EQ(CreateTable(Session, "Items",
                          {Field("Name", bctString, 20), Field("Qty", bctInteger), Field("Note", bctMemo),
                           Field("Id", bctAutoInc, 1)},
                          {Key("ByName", "Name", false)}),
              0)
        << LastError(Session);
    Relation = Open(Session, u"Items");
    ASSERT_GT(Relation, 0);
    Table = BmxTableCreate(Relation, "Items");
    ASSERT_GT(Table, 0);
  }
  // Reads the first four bytes as a little-endian number, so 2C 01 00 00 gives 44 + 256 = 300. The
  // block must hold at least four bytes. The top byte is widened to unsigned first, so that the
  // shift by 24 does not run into the sign bit of an int.
  int32_t BlockLength(const std::vector<uint8_t>& block) {
    return int32_t(block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24);
  }

  int16_t Session = 0;
  int16_t Relation = 0;
  int16_t Table = 0;
};

TEST_F(EngineExpr, TokenizingFillsALengthPrefixedBlock) {
  // The fill makes an unwritten prefix visible: EE EE EE EE reads as a negative length and fails
  // the check for n > 0.
  std::vector<uint8_t> block(1024, 0xEE);
  ASSERT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), u"1 + 2; Qty * 4", 1024), 0) << LastError(Session);
  const int32_t n = BlockLength(block);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 1000);
  // Exactly length + 4 bytes are needed.
  std::vector<uint8_t> tight(std::size_t(n) + 4, 0xEE);
  // One byte less than prefix plus content is refused, and the first byte must still hold the fill
  // afterwards.
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, tight.data(), u"1 + 2; Qty * 4", n + 3), -103);
  EXPECT_EQ(tight[0], 0xEE);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, tight.data(), u"1 + 2; Qty * 4", n + 4), 0);
  // Compares the prefix and its n bytes; what follows them in the larger block is still fill.
  EXPECT_EQ(std::vector<uint8_t>(tight.begin(), tight.end()),
            std::vector<uint8_t>(block.begin(), block.begin() + n + 4));
  EXPECT_EQ(BmxTableTokenize(Table, tight.data(), u"1 + 2; Qty * 4", n + 4), 0);
  // With no table handles passed, the column is reached through its table name.
  EXPECT_EQ(BmxSessTokenize(Session, 0, nullptr, 0, block.data(), u"Items.Qty + 1", 1024), 0) << LastError(Session);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, nullptr, u"1", 1024), -103);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), u"1", -5), -103);
}

TEST_F(EngineExpr, CompileErrorsAnswerMinus7WithTheirPlace) {
  std::vector<uint8_t> block(256, 0);
  struct {
    const char16_t* Text;
    int16_t Result;
  } const cases[] = {{u"1 +", -7}, {u"Nothing + 1", -7}, {u"(1 + 2", -7}, {u"1 + 2", 0}};
  for (const auto& c : cases) {
    // Narrowing each UTF-16 unit to a char is enough here because the texts are plain ASCII.
    SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
    EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), c.Text, 256), c.Result) << LastError(Session);
    TBmxWideChar where[256] = {};
    const int16_t position = BmxSessGetLastErrorPos(Session, where, 255);
    // A position is required after failures; after a success it is left unchecked.
    if (c.Result < 0) EXPECT_GT(position, 0) << LastError(Session);
  }
  // Two expressions without their separator.
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), u"1 2", 256), -7);
  // The error text starts with its number. Comparing it with the blank tells this cause from
  // others that also answer -7.
  EXPECT_EQ(LastError(Session).substr(0, 3), "56 ") << LastError(Session);
  // Selections.
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"Qty > 3", 256), 0) << LastError(Session);
  // A condition the coder takes but its test refuses.
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"Qty >", 256), -44);
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"(Qty", 256), -7);
  // Handles that are not tables of the session.
  const int16_t bad[] = {Table, 0};
  // One invalid entry is enough to refuse the list, even behind a valid one.
  EXPECT_EQ(BmxSessTokenize(Session, 0, bad, 2, block.data(), u"1", 256), -101);
  // A deleted clone gives a handle number that was valid once, while Table itself stays usable for
  // the test.
  const int16_t freed = BmxTableClone(Table);
  ASSERT_EQ(BmxTableDelete(freed), 0);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &freed, 1, block.data(), u"1", 256), -101);
  EXPECT_EQ(BmxSessTokenize(999, 0, nullptr, 0, block.data(), u"1", 256), -105);
}

TEST_F(EngineExpr, CheckingALongExpressionNeedsNoFixedBuffer) {
  // Starts with 3 characters and grows by 10 a round, so the loop ends at 903 after 90 additions.
  std::u16string text = u"Qty";
  while (text.size() < 900) text += u" + Qty * 2";
  EXPECT_EQ(BmxTableCheckExpression(Table, text.c_str()), 0) << LastError(Session);
  EXPECT_EQ(BmxTableCheckExpression(Table, u"Qty +"), -7);
  EXPECT_EQ(BmxTableCheckExpression(0, u"1"), -101);
}

TEST_F(EngineExpr, IndexDescriptionsAndInformation) {
  EXPECT_EQ(BmxCheckIndexDescription(Relation, "Name"), 0) << LastError(Session);
  EXPECT_NE(BmxCheckIndexDescription(Relation, "Nothing"), 0);
  EXPECT_EQ(BmxCheckIndexDescription(0, "Name"), -17);

  ::TIndexInfoBlock info;
  // The fill proves that the call writes the block even when it fails: the name asked for and a
  // height of 0 must replace the 0x55 bytes.
  std::memset(&info, 0x55, sizeof info);
  EXPECT_EQ(BmxIndexGetInfo(Relation, "Missing", &info), -16);
  EXPECT_STREQ(info.IndexName, "Missing");
  EXPECT_EQ(int(info.Height), 0);
  ASSERT_EQ(BmxIndexGetInfo(Relation, "ByName", &info), 0);
  EXPECT_STREQ(info.IndexName, "ByName");
  EXPECT_GT(int(info.KeyLength), 0);
  EXPECT_GT(int32_t(info.PageSize), 0);
  EXPECT_EQ(BmxIndexGetInfo(Relation, "ByName", nullptr), -103);
}

TEST_F(EngineExpr, FunctionCatalogue) {
  // Looks for the first category that has functions, so the test depends on no particular number.
  // Reaching 256 means that none was found.
  int16_t category = 0;
  while (category < 256 && BmxGetFunctionCount(category) == 0) ++category;
  ASSERT_LT(category, 256);
  char name[64] = {};
  int32_t code = -1;
  EXPECT_EQ(BmxGetFunctionName(category, 1, name, 63, &code), 0);
  ASSERT_GT(std::strlen(name), 0u);
  int32_t sort = -1, minimum = -1;
  char text[512] = {}, signature[256] = {};
  EXPECT_EQ(BmxGetFunctionDescription(name, &sort, text, 511, signature, 255, &minimum), 0) << name;
  EXPECT_GE(minimum, 0);
  EXPECT_EQ(BmxGetFunctionDescription("NoSuchFunctionAtAll", &sort, text, 511, signature, 255, &minimum), -203);
  EXPECT_EQ(BmxGetFunctionDescription(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), -203);
  EXPECT_EQ(BmxGetFunctionCount(-1), 0);
  // A position past the end is no error: the call answers 0 and empties the name.
  EXPECT_EQ(BmxGetFunctionName(category, 30000, name, 63, &code), 0);
  EXPECT_STREQ(name, "");
  // The name is cut to the limit.
  EXPECT_EQ(BmxGetFunctionName(category, 1, name, 1, nullptr), 0);
  EXPECT_EQ(std::strlen(name), 1u);
}

TEST_F(EngineExpr, UnknownVariableAnswersMinus1) {
  EXPECT_EQ(BmxSessSetVar(Session, "NoSuchVariable", "1 + 1"), -1);
  EXPECT_EQ(BmxSessSetVar(Session, nullptr, nullptr), -1);
  EXPECT_EQ(BmxSessSetVar(0, "x", "1"), -105);
}

TEST_F(EngineExpr, FullTextIndexesOfTheTablesOwnKind) {
  ASSERT_EQ(CreateTable(Session, "words", {Field("Word", bctString, 30), Field("Id", bctAutoInc, 1)},
                        {Key("ByWord", "Word", false)}),
            0);
  ASSERT_GT(Open(Session, u"words"), 0);
  // Name and Note get the same text. Two of the three records contain "red", which is the count of
  // marks expected from the word filter below.
  for (const char* note : {"red apple", "green pear", "red cherry"}) {
    ASSERT_EQ(BmxTableAppend(Table), 0);
    ASSERT_EQ(BmxTableSetStr(Table, "Name", note), 0);
    ASSERT_EQ(BmxTableSetBlob(Table, 3, note, int32_t(std::strlen(note))), 0);
    ASSERT_EQ(BmxTableAppendConfirm(Table), 0) << LastError(Session);
  }
  ASSERT_EQ(BmxRltnCreateFullTextIndex2(Relation, "Text", "Note", "words", nullptr), 0) << LastError(Session);
  EXPECT_EQ(BmxRltnGetFulltextIndexCount(Relation), 1);
  ::TBmxFullTextIndexSpec spec;
  ASSERT_EQ(BmxRltnGetFulltextIndexSpec(Relation, 1, &spec), 0);
  EXPECT_STREQ(spec.Name, "Text");
  EXPECT_STREQ(spec.Dictionary, "words");
  EXPECT_NE(std::string(spec.Columns).find("Note"), std::string::npos);
  // Positions count from 1, so with a single index 0, 2 and -1 all miss.
  for (int16_t p : {0, 2, -1}) EXPECT_EQ(BmxRltnGetFulltextIndexSpec(Relation, p, &spec), -16);
  EXPECT_EQ(BmxRltnRefreshFullTextIndex(Relation, "Text", nullptr), 0);
  EXPECT_EQ(BmxRltnRefreshFullTextIndex(Relation, "Other", nullptr), -16);

  // The word filter is given the index name it was passed.
  EXPECT_EQ(BmxTableSetWordFilter(Table, "Text", u"red", 1), 0) << LastError(Session);
  EXPECT_EQ(BmxTableGetNumMarks(Table), 2);

  // A wrong name must leave the index in place, since the deletion after it still has to succeed.
  EXPECT_EQ(BmxRltnDeleteFulltextIndex(Relation, "Other"), -16);
  EXPECT_EQ(BmxRltnDeleteFulltextIndex(Relation, "Text"), 0);
  EXPECT_EQ(BmxRltnGetFulltextIndexCount(Relation), 0);
  EXPECT_EQ(BmxRltnGetFulltextIndexCount(0), -17);

  ::TBmxFullTextSearch search;
  std::memset(&search, 0, sizeof search);
  const char16_t missing[] = u"NotOpen";
  // The size of the array includes its terminator: 8 units, 16 bytes.
  std::memcpy(search.WordTable, missing, sizeof missing);
  EXPECT_EQ(BmxTableMarkFullText(Table, &search, 0, nullptr), -17);
  EXPECT_EQ(BmxTableMarkFullText(Table, nullptr, 0, nullptr), -103);
}

TEST_F(EngineExpr, WordTableNamesAreCutToTheBuffer) {
  for (const char* name : {"alpha", "betas"})
    ASSERT_EQ(CreateTable(Session, name, {Field("Word", bctString, 30), Field("Id", bctAutoInc, 1)}), 0);
  ASSERT_GT(Open(Session, u"alpha"), 0);
  ASSERT_GT(Open(Session, u"betas"), 0);
  ASSERT_EQ(CreateTable(Session, "Docs",
                        {Field("Id", bctAutoInc, 1), Field("A", bctRelation, 0, "alpha"),
                         Field("B", bctRelation, 0, "betas")}),
            0)
      << LastError(Session);
  const int16_t docs = Open(Session, u"Docs");
  ASSERT_GT(docs, 0) << LastError(Session);
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(BmxRltnFullTextIndexGetIndexNames(docs, buffer, 31), 0);
  // The names form a list, each ended by a NUL and the whole by one more: 5 + 1 + 5 + 1 + 1 = 13
  // bytes. The explicit lengths keep the comparison from stopping at the first NUL.
  EXPECT_EQ(std::string(buffer, 13), std::string("alpha\0betas\0\0", 13));
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(BmxRltnFullTextIndexGetIndexNames(docs, buffer, 5), 0);
  // The limit of 5 includes the terminator: four letters, the NUL, and the sixth byte still holds
  // the fill.
  EXPECT_EQ(std::string(buffer, 6), std::string("alph\0x", 6));
  EXPECT_EQ(BmxRltnFullTextIndexGetIndexNames(docs, nullptr, 5), 0);

  const int16_t betas = BmxSessFindRltnHdl(Session, u"betas");
  ASSERT_GT(betas, 0);
  char column[64] = {};
  EXPECT_EQ(BmxRltnFullTextIndexGetRelationNames(docs, betas, column, 63), 0);
  EXPECT_STREQ(column, "B");
  // Docs has no column linked to Items. That still answers 0, but the "B" left from the call
  // before must be cleared.
  EXPECT_EQ(BmxRltnFullTextIndexGetRelationNames(docs, Relation, column, 63), 0);
  EXPECT_STREQ(column, "");
}

}  // namespace
}  // namespace brenmox::testing
