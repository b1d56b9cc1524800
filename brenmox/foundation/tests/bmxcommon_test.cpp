/*
 * Checks how locations, key definitions and name lists are taken apart from text and put together
 * again. The key tests build a definition from a column list, read it back as single names and as
 * joined text, and clone it through the base type to see that the details survive. The rest covers
 * lookup and removal in an owning list, clearing of blob entries, and fixed tables.
 */
#include <gtest/gtest.h>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxtypes.h"

namespace brenmox {
namespace {

// The text is cut at its first @, so "a@b@c" gives database "a" and server "b@c". A leading @
// still makes the location remote, with an empty database; without any @ the whole text is the
// database.
TEST(BmxLocations, ServerForm) {
  struct Case {
    const char* Location;
    bool Remote;
    const char* Server;
    const char* Database;
  } cases[] = {
      {"Orders@Server1", true, "Server1", "Orders"},
      {"C:\\Data", false, "", "C:\\Data"},
      {"a@b@c", true, "b@c", "a"},
      {"@srv", true, "srv", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsServerLocation(c.Location), c.Remote) << c.Location;
    EXPECT_EQ(ExtractServer(c.Location), c.Server) << c.Location;
    EXPECT_EQ(ExtractDatabase(c.Location), c.Database) << c.Location;
  }
}

// In narrow text a name may stand bare, after $, in braces, or both; the marks and the blank after
// a comma are dropped, while blanks inside braces stay. Names given as wide text come back in the
// narrow form wrapped as ${Name}.
TEST(BmxCandidateKeys, ColumnNameForms) {
  TBmxCandidateKeyDef key("PRIMARY", "Name, $Kind, {Order Date}, ${A B}", true);
  ASSERT_EQ(key.GetColumnCount(), 4);
  EXPECT_EQ(key.GetColumnName(0), "Name");
  EXPECT_EQ(key.GetColumnName(1), "Kind");
  EXPECT_EQ(key.GetColumnName(2), "Order Date");
  EXPECT_EQ(key.GetColumnName(3), "A B");
  TBmxCandidateKeyDef two("k", u"Name,Kind", false);
  EXPECT_EQ(two.GetColumnNamesBmx(), "${Name},${Kind}");
  EXPECT_EQ(two.GetColumnNamesStr(), u"Name,Kind");
  auto clone = key.Clone();
  // Clone hands back a base pointer, so the cast also proves that the copy kept its class.
  auto* c = dynamic_cast<TBmxCandidateKeyDef*>(clone.get());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->GetPrimary());
  EXPECT_EQ(c->GetColumnName(2), "Order Date");
  EXPECT_EQ(c->GetName(), "PRIMARY");
}

TEST(BmxCandidateKeys, KeySpecIsCutToItsFields) {
  TBmxCandidateKeyDef key(std::string(50, 'n'), "A,B", true);
  TBmxKeySpec spec;
  key.GetKeySpec(spec);
  EXPECT_EQ(spec.Name, std::string(40, 'n'));
  EXPECT_EQ(spec.Columns, "A,B");
  // Byte 0 holds the primary flag and the name starts at byte 1. Its 40 characters fill bytes 1 to
  // 40, byte 41 is the closing zero, and the columns start at 42.
  const auto bytes = BmxKeySpecToBytes(spec);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 'n');
  EXPECT_EQ(bytes[41], 0);
  EXPECT_EQ(bytes[42], 'A');
  const TBmxKeySpec back = BmxKeySpecFromBytes(bytes);
  EXPECT_EQ(back.Name, spec.Name);
  EXPECT_EQ(back.Columns, spec.Columns);
  EXPECT_TRUE(back.Primary);
  // The definition itself holds far longer names than the spec does: 300 characters are cut to 255
  // here, not to 40.
  TBmxCandidateKeyDef longName(std::string(300, 'x'), "", false);
  EXPECT_EQ(longName.GetName().size(), 255u);
}

// Unlike the candidate key, a foreign key built from wide columns keeps the $ in GetColumnName;
// the wide getters leave it out again.
TEST(BmxForeignKeys, WideColumnsGetDollars) {
  TBmxForeignKeyDef fk("fk", u"A,B", "Parent", u"P1,P2", traCascade, traSetNull);
  EXPECT_EQ(fk.GetColumnName(0), "$A");
  EXPECT_EQ(fk.GetColumnName(1), "$B");
  EXPECT_EQ(fk.GetColumnNamesStr(), u"A,B");
  EXPECT_EQ(fk.GetColumnNamesBmx(), "$A,$B");
  EXPECT_EQ(fk.GetParentColumnNamesStr(), u"P1,P2");
  auto clone = fk.Clone();
  auto* c = dynamic_cast<TBmxForeignKeyDef*>(clone.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetParentTableName(), "Parent");
  EXPECT_EQ(c->GetUpdateAction(), traCascade);
  EXPECT_EQ(c->GetDeleteAction(), traSetNull);
  EXPECT_EQ(c->GetParentColumnNamesBmx(), "$P1,$P2");
  // Text set this way is returned exactly as given, while the single name loses its quotes.
  fk.SetColumnNamesBmx("\"a b\",c");
  EXPECT_EQ(fk.GetColumnName(0), "a b");
  EXPECT_EQ(fk.GetColumnNamesBmx(), "\"a b\",c");
}

TEST(BmxCommaText, QuotesWhatNeedsQuoting) {
  const std::vector<std::string> items{"plain", "with blank", "a,b", "say \"hi\"", ""};
  const std::string text = ToCommaText(items);
  // The empty last item shows up as nothing but the trailing comma and must come back as a fifth
  // item. Inner quotes are doubled, and an entirely empty text means no items, not one empty item.
  EXPECT_EQ(text, "plain,\"with blank\",\"a,b\",\"say \"\"hi\"\"\",");
  EXPECT_EQ(FromCommaText(text), items);
  EXPECT_TRUE(FromCommaText("").empty());
}

TEST(BmxNamedDefs, FindIgnoresCaseAndDeleteFrees) {
  TBmxNamedDefs defs;
  defs.Add(std::make_unique<TBmxCandidateKeyDef>("PRIMARY", "A", true));
  defs.Add(std::make_unique<TBmxCandidateKeyDef>("Second", "B", false));
  EXPECT_EQ(defs.FindByName("primary"), 0);
  EXPECT_EQ(defs.FindByName("SECOND"), 1);
  EXPECT_EQ(defs.FindByName("third"), -1);
  // The remaining definition moves up to index 0, so indexes found before a deletion may no longer
  // fit. Deleting an absent name changes nothing.
  defs.DeleteByName("primary");
  EXPECT_EQ(defs.GetCount(), 1);
  EXPECT_EQ(defs.GetNamedDef(0)->GetName(), "Second");
  defs.DeleteByName("absent");
  EXPECT_EQ(defs.GetCount(), 1);
}

TEST(BmxBlobData, ClearedListKeepsItsLength) {
  TBmxBlobDataList list;
  EXPECT_TRUE(IsBlobDataListEmpty(list));
  list.resize(2);
  EXPECT_TRUE(IsBlobDataListEmpty(list));
  list[1] = {3, "memo", u"wide"};
  EXPECT_FALSE(IsBlobDataListEmpty(list));
  // Clearing resets the entries but keeps both places, so indexes into the list stay valid.
  // Emptiness is therefore judged by the entries, not by the length.
  ClearBlobDataList(list);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(IsBlobDataListEmpty(list));
  EXPECT_TRUE(list[1].Content.empty());
}

TEST(BmxCommonTables, SlotsTypeNamesAndClassKinds) {
  // Slots 1 to 254 are set and both ends are left out, which gives the count of 254.
  const auto& slots = AllRltnIdxSet();
  EXPECT_FALSE(slots[0]);
  EXPECT_TRUE(slots[1]);
  EXPECT_TRUE(slots[254]);
  EXPECT_FALSE(slots[255]);
  EXPECT_EQ(slots.count(), 254u);
  EXPECT_EQ(BmxDataTypeNames[0], "Char");
  EXPECT_EQ(BmxDataTypeNames[14], "");
  EXPECT_EQ(BmxDataTypeNames[17], "DateTime");
  EXPECT_EQ(BmxDataTypeNames[21], "Guid");
  EXPECT_TRUE(IsClassType(7));
  EXPECT_TRUE(IsClassType(1000));
  EXPECT_TRUE(IsClassType(-1));
  EXPECT_FALSE(IsClassType(999));
  EXPECT_FALSE(IsClassType(8));
  for (const auto& item : EmptyIndexVector) EXPECT_EQ(item, TIndexVectorItem{});
}

}  // namespace
}  // namespace brenmox
