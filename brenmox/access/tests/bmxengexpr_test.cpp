// Expressions, index information, the function catalogue and variables
// through the engine interface on real databases.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"

namespace brenmox::testing {
namespace {

class EngineExpr : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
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
  int32_t BlockLength(const std::vector<uint8_t>& block) {
    return int32_t(block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24);
  }

  int16_t Session = 0;
  int16_t Relation = 0;
  int16_t Table = 0;
};

TEST_F(EngineExpr, TokenizingFillsALengthPrefixedBlock) {
  std::vector<uint8_t> block(1024, 0xEE);
  ASSERT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), u"1 + 2; Qty * 4", 1024), 0) << LastError(Session);
  const int32_t n = BlockLength(block);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 1000);
  // Exactly length + 4 bytes are needed.
  std::vector<uint8_t> tight(std::size_t(n) + 4, 0xEE);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, tight.data(), u"1 + 2; Qty * 4", n + 3), -103);
  EXPECT_EQ(tight[0], 0xEE);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, tight.data(), u"1 + 2; Qty * 4", n + 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(tight.begin(), tight.end()),
            std::vector<uint8_t>(block.begin(), block.begin() + n + 4));
  EXPECT_EQ(BmxTableTokenize(Table, tight.data(), u"1 + 2; Qty * 4", n + 4), 0);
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
    SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
    EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), c.Text, 256), c.Result) << LastError(Session);
    TBmxWideChar where[256] = {};
    const int16_t position = BmxSessGetLastErrorPos(Session, where, 255);
    if (c.Result < 0) EXPECT_GT(position, 0) << LastError(Session);
  }
  // Two expressions without their separator.
  EXPECT_EQ(BmxSessTokenize(Session, 0, &Table, 1, block.data(), u"1 2", 256), -7);
  EXPECT_EQ(LastError(Session).substr(0, 3), "56 ") << LastError(Session);
  // Selections.
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"Qty > 3", 256), 0) << LastError(Session);
  // A condition the coder takes but its test refuses.
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"Qty >", 256), -44);
  EXPECT_EQ(BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), u"(Qty", 256), -7);
  // Handles that are not tables of the session.
  const int16_t bad[] = {Table, 0};
  EXPECT_EQ(BmxSessTokenize(Session, 0, bad, 2, block.data(), u"1", 256), -101);
  const int16_t freed = BmxTableClone(Table);
  ASSERT_EQ(BmxTableDelete(freed), 0);
  EXPECT_EQ(BmxSessTokenize(Session, 0, &freed, 1, block.data(), u"1", 256), -101);
  EXPECT_EQ(BmxSessTokenize(999, 0, nullptr, 0, block.data(), u"1", 256), -105);
}

TEST_F(EngineExpr, CheckingALongExpressionNeedsNoFixedBuffer) {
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

}  // namespace
}  // namespace brenmox::testing
