/*
 * Checks how a relation names, builds, finds, opens and drops its indexes. A definition such as
 * "Name:20, City" is compiled into a vector of columns, byte counts and types; the relation tests
 * that vector, compares it with those of its indexes or builds an index file from it. Indexes are
 * addressed by position, and positions move down when an earlier index is deleted, so a name
 * outlasts a number. Naming rules and limits depend on the table's level, which is why several
 * tests use both a level 5 and a level 3 table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

class Indexes : public ::testing::Test {
protected:
  // The columns cover the cases that differ: strings that can be cut, a number of fixed size and a
  // memo that cannot be indexed.
  TTestRelation& Table(int16_t level, const std::string& name = "Orders") {
    return F.AddRelation(name, level, {{"Name", bctString, 30}, {"City", bctString, 20}, {"N", bctLongInt},
                                       {"Notes", bctMemo}});
  }
  // Compiles a definition against the relation in its slot. A failure is reported but does not
  // stop the test; the vector starts zeroed, so parts that are not filled stay empty.
  TLongIndexVector Vector(TTestRelation& r, const std::string& definition) {
    TLongIndexVector v{};
    EXPECT_EQ(F.Services->GetCoder()->TranslateIndexExpression2(definition, r.GetRltnIdx(), v), 0) << definition;
    return v;
  }
  TTableFixture F;
};

TEST_F(Indexes, NamesTellTheirKind) {
  TTestRelation& r5 = Table(5);
  TTestRelation& r3 = Table(3, "Customers");
  // Level 5 goes by the beginning of the name, level 3 by its extension. The sys_ names match in
  // any case, but tmp must be lower case, so TMP001 is a user index. -9999 means that the name
  // gives no type: sys_In12 is still of the tikAdl kind, yet 12 is not a type.
  struct Case {
    TTestRelation* R;
    std::string Name;
    TBmxIndexKind Kind;
    int16_t AdlType;
  } cases[] = {
      {&r5, "sys_In0", tikConstraint, -9999}, {&r5, "sys_In12", tikAdl, -9999}, {&r5, "SYS_in3", tikAdl, 3},
      {&r5, "sys_Inr", tikAdl, -1},           {&r5, "sys_id", tikAdl, -2},      {&r5, "sys_Primary", tikConstraint, -3},
      {&r5, "sys_CK", tikConstraint, -9999},  {&r5, "tmp001", tikTemporary, -9999},
      {&r5, "TMP001", tikUser, -9999},        {&r5, "ByName", tikUser, -9999},  {&r5, "By.Name", tikUnknown, -9999},
      {&r3, "cust", tikUser, -9999},          {&r3, "cust.ind", tikUser, -9999}, {&r3, "cust.$$i", tikUser, -9999},
      {&r3, "cust.$07", tikTemporary, -9999}, {&r3, "cust.in3", tikAdl, 3},     {&r3, "cust.IN3", tikAdl, 3},
      {&r3, "cust.inr", tikAdl, -1},          {&r3, "cust.id", tikAdl, -2},     {&r3, "cust.in0", tikUnknown, -9999},
      {&r3, "cust.xyz", tikUnknown, -9999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.R->GetIndexKind(c.Name), c.Kind) << c.Name;
    EXPECT_EQ(c.R->GetAdlIndexType(c.Name), c.AdlType) << c.Name;
  }
  // The way back from type to name. A type that has no name on the table's level, such as 12 on
  // level 5 or -3 on level 3, gives an empty text.
  EXPECT_EQ(r5.CalcAdlIndexName(3), "sys_In3");
  EXPECT_EQ(r5.CalcAdlIndexName(-3), "sys_Primary");
  EXPECT_EQ(r5.CalcAdlIndexName(12), "");
  EXPECT_EQ(r3.CalcAdlIndexName(-2), "Customers.id");
  EXPECT_EQ(r3.CalcAdlIndexName(-3), "");
  EXPECT_EQ(F.AddRelation("VeryLongName", 1, {{"N", bctLongInt}}).CalcAdlIndexName(-1), "VeryLong.inr");
  EXPECT_EQ(r5.CalcTmpIndexName(7), "tmp007");
  EXPECT_EQ(r3.CalcTmpIndexName(7), "Customers.$07");
  EXPECT_EQ(r5.GetTmpIndexNumber("tmp042"), 42);
  EXPECT_EQ(r3.GetTmpIndexNumber("Customers.$42"), 42);
  // Without digits the call throws instead of returning a code.
  EXPECT_THROW(r5.GetTmpIndexNumber("tmpabc"), EConvertError);
  // 150 and 250 pick a name, while 50 leaves the argument as it was, so the caller has to set it
  // beforehand.
  std::string name = "keep";
  TBmxRelation::CalcConstraintIndexName(150, name);
  EXPECT_EQ(name, "sys_CK");
  TBmxRelation::CalcConstraintIndexName(250, name);
  EXPECT_EQ(name, "sys_FK");
  name = "keep";
  TBmxRelation::CalcConstraintIndexName(50, name);
  EXPECT_EQ(name, "keep");
  // On level 5 the file name starts with the table's name, which keeps equal index names of two
  // tables apart. On level 3 the index name alone makes the file name, with .ind added where it
  // has no extension.
  EXPECT_EQ(r5.CalcIndexFileName("ByName"), F.Directory + "Orders!ByName.ind");
  EXPECT_EQ(r3.CalcIndexFileName("cust"), F.Directory + "cust.ind");
  EXPECT_EQ(r3.CalcIndexFileName("cust.$07"), F.Directory + "cust.$07");
}

TEST_F(Indexes, SystemIndexNumbers) {
  TTestRelation& r = Table(5);
  // The numbers answer for types -1, -2 and -3 in that order. Position 0 is a real index, so a
  // missing one is told by -1 and not by zero.
  r.SetSystemIndexes(2, 0, NoIndexNo);
  EXPECT_EQ(r.GetSysIndexNo(0), -1);
  EXPECT_EQ(r.GetSysIndexNo(-1), 2);
  EXPECT_EQ(r.GetSysIndexNo(-2), 0);
  EXPECT_EQ(r.GetSysIndexNo(-3), -1);
  EXPECT_EQ(r.GetSysIndexNo(3), 5);
}

TEST_F(Indexes, ANewIndexIsCheckedThenBuilt) {
  TTestRelation& r = Table(5);
  // The result is the position of the new index, counted from 0, or a negative code.
  EXPECT_EQ(r.AddIndex("ByName", "Name", false, 0, nullptr), 0);
  EXPECT_EQ(r.GetIndexNo("byname"), 0);
  EXPECT_TRUE(F.Fs.FileExists(F.Directory + "Orders!ByName.ind"));
  // -23 means that the relation has an index of this name; -22 below means that just the file
  // exists.
  EXPECT_EQ(r.AddIndex("ByName", "City", false, 0, nullptr), -23);
  EXPECT_EQ(F.Services->GetLastErrorDetail(), "ByName");
  // A file left behind under the name is not overwritten.
  const int32_t h = F.Fs.CreateFile(F.Directory + "Orders!Stale.ind");
  F.Fs.CloseFile(h);
  EXPECT_EQ(r.AddIndex("Stale", "City", false, 0, nullptr), -22);
  EXPECT_EQ(r.AddIndex("ByNotes", "Notes", false, 0, nullptr), -98);   // memo columns have no keys
  EXPECT_EQ(r.AddIndex("ByNothing", "Nope", false, 0, nullptr), -50);  // the compiler's answer
  // These rights refuse a user index. The refused calls have used up no position, so the temporary
  // index gets 1.
  r.SetRights(7);
  EXPECT_EQ(r.AddIndex("ByCity", "City", false, 0, nullptr), -149);
  EXPECT_EQ(r.AddIndex("tmp005", "City", false, 0, nullptr), 1);  // temporary indexes need no right
  // Locks must balance after refusals as well as after successes.
  EXPECT_EQ(r.ReadLocks + r.WriteLocks, 0);
  EXPECT_EQ(r.FindIndex("City"), 1);
  // A descending City is another order, which the ascending index does not serve.
  EXPECT_EQ(r.FindIndex("-City"), -1);
  EXPECT_EQ(r.IndDefStr(0, true, false, 2), "Name:30");

  TTestRelation& old = Table(3, "Old");
  EXPECT_EQ(old.AddIndex("cust", "Name", false, 0, nullptr), 0);
  EXPECT_EQ(old.GetIndexNo("cust"), 0);
  EXPECT_EQ(old.GetIndexNo("CUST.IND"), 0);
  EXPECT_EQ(old.AddIndex("big", "Name:300, City:300", false, 0, nullptr), -11);
}

TEST_F(Indexes, VectorsMustFitTheRelation) {
  TTestRelation& r = Table(5);
  struct Case {
    TLongIndexVector V;
    bool Ok;
  };
  // Fills the first part of a vector and leaves the others zeroed.
  auto one = [](uint16_t column, uint16_t bytes, uint8_t type) {
    TLongIndexVector v{};
    v[0] = {column, bytes, type};
    return v;
  };
  // A full Name key takes 31 bytes, one more than its 30 characters. A string's size is bounded by
  // the largest key, 32767, and not by its column; N must come with its own type and 4 bytes.
  // Expression and link position parts pass without a matching column among the four, and the
  // descending bit may be set on top of the column number.
  const Case cases[] = {
      {one(1, 31, bctString), true},
      {one(1, 10, bctString), true},           // strings may be cut
      {one(3, 2, bctLongInt), false},          // other types take their full size
      {one(3, 4, bctSmallInt), false},         // the column's own type
      {one(9, 4, bctLongInt), false},          // no such column
      {one(4, 4, bctMemo), false},
      {one(0, 0, 0), false},                   // an empty key
      {one(1, 32767, bctString), true},
      {one(1, 32768, bctString), false},       // beyond the largest key
      {one(IndexExpressionColumn, 20, bctString), true},
      {one(7 | IndexDescendingBit, 4, bctLinkPosition), true},
  };
  for (const Case& c : cases) EXPECT_EQ(r.IV_Okay(c.V), c.Ok) << c.V[0].ColumnNo << "/" << c.V[0].ByteCount;
  EXPECT_TRUE(TBmxRelation::CanIndexColumnType(bctGuid));
  EXPECT_FALSE(TBmxRelation::CanIndexColumnType(bctWideMemo));
}

TEST_F(Indexes, FindIndexNoMatchesPrefixesAndShorterSizes) {
  TTestRelation& r = Table(5);
  ASSERT_EQ(r.AddIndex("A", "Name:20", false, 0, nullptr), 0);
  ASSERT_EQ(r.AddIndex("B", "Name:20, City", false, 0, nullptr), 1);
  // The second argument asks for an exact match, the third for a temporary index if none fits.
  // Keys sorted by 20 characters are also sorted by their first 10, so index 0 serves Name:10
  // unless the match must be exact.
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:10"), false, false), 0);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:10"), true, false), -1);
  // Both indexes begin with Name:20; the lower position wins.
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:20"), false, false), 0);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:20"), true, false), 0);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:20, City"), true, false), 1);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:20, City:5"), false, false), 1);
  // Keys of 20 characters cannot order 25, and City below is not the first part of B.
  EXPECT_EQ(r.FindIndexNo(Vector(r, "Name:25"), false, false), -1);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "City"), false, false), -1);
  // Nothing found: a temporary index is made when asked.
  EXPECT_EQ(r.FindIndexNo(Vector(r, "City"), false, true), 2);
  EXPECT_EQ(r.GetIndexFile(2)->GetIndexName(), "tmp001");
  // The shorter vector type finds the same index: 21 bytes are all 20 characters of City.
  TIndexVector shortForm{};
  shortForm[0] = {2, 21, uint8_t(bctString)};
  EXPECT_EQ(r.IndexNummer(shortForm, true, false), 2);
  // Expression indexes match by their texts.
  ASSERT_EQ(r.AddIndex("E", "(Upper(Name)):20", false, 0, nullptr), 3);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "(Upper(Name)):20"), true, false), 3);
  EXPECT_EQ(r.FindIndexNo(Vector(r, "(Lower(Name)):20"), true, false), -1);
}

// A name whose file exists and a name open on the relation are passed
// over, and neither sets the last error: the index is made under the next
// free name as if nothing had failed.
TEST_F(Indexes, TemporaryIndexesSkipNamesInUse) {
  TTestRelation& r = Table(5);
  // Leaves a file under the first temporary name without an index on the relation.
  const int32_t h = F.Fs.CreateFile(F.Directory + "Orders!tmp001.ind");
  F.Fs.CloseFile(h);
  // Cleared so that the zero checked below speaks for the calls that follow.
  F.Services->ClearLastError();
  EXPECT_EQ(r.CreateTempIndex(Vector(r, "City"), false), 0);
  EXPECT_EQ(r.GetIndexFile(0)->GetIndexName(), "tmp002");
  EXPECT_EQ(F.Services->GetLastErrorNumber(), 0) << F.Services->GetLastErrorMsg();
  // tmp001 is blocked by its file and tmp002 by the open index, so tmp003 is next.
  EXPECT_EQ(r.CreateTempIndex(Vector(r, "N"), false), 1);
  EXPECT_EQ(r.GetIndexFile(1)->GetIndexName(), "tmp003");
  EXPECT_EQ(F.Services->GetLastErrorNumber(), 0) << F.Services->GetLastErrorMsg();
}

TEST_F(Indexes, AFullTableDropsUnneededTemporaryIndexesFirst) {
  TTestRelation& r = Table(5);
  // A level 5 table takes 50 indexes, at positions 0 to 49. None of these is temporary, so nothing
  // can be dropped and adding fails.
  for (int32_t i = 0; i < 50; ++i) ASSERT_EQ(r.AddIndex("U" + std::to_string(i), "N", false, 0, nullptr), i);
  EXPECT_EQ(r.AppendInd("More"), -67);
  EXPECT_EQ(r.AddIndex("More", "N", false, 0, nullptr), -67);
  EXPECT_EQ(F.Services->GetLastErrorNumber(), -67);
  // With a temporary index among them, it goes to make room.
  r.DeleteIndex(49);
  // Takes the freed position, so the table is full again.
  ASSERT_EQ(r.CreateTempIndex(Vector(r, "City"), false), 49);
  ASSERT_TRUE(F.Fs.FileExists(F.Directory + "Orders!tmp001.ind"));
  EXPECT_EQ(r.AddIndex("More", "N", false, 0, nullptr), 49);
  EXPECT_FALSE(F.Fs.FileExists(F.Directory + "Orders!tmp001.ind"));
  EXPECT_EQ(r.GetIndexNo("tmp001"), -6);

  TTestRelation& old = Table(3, "Old");
  // A level 3 table is full at 15.
  for (int32_t i = 0; i < 15; ++i) ASSERT_EQ(old.AddIndex("u" + std::to_string(i), "N", false, 0, nullptr), i);
  EXPECT_EQ(old.AppendInd("x"), -67);
}

TEST_F(Indexes, AHeldTemporaryIndexIsNeitherDroppedNorReused) {
  TTestRelation& r = Table(5);
  for (int32_t i = 0; i < 49; ++i) ASSERT_EQ(r.AddIndex("U" + std::to_string(i), "N", false, 0, nullptr), i);
  ASSERT_EQ(r.CreateTempIndex(Vector(r, "City"), false), 49);
  // Holds are counted, so two of them need two releases before the index may go.
  ASSERT_EQ(r.HoldIndex(49), 0);
  ASSERT_EQ(r.HoldIndex(49), 0);  // a second plan on the same index
  EXPECT_EQ(r.HoldIndex(50), -6);
  // A full table finds nothing to drop while the plans walk the index.
  EXPECT_EQ(r.CanDeleteIndex(49), -116);
  EXPECT_EQ(r.AddIndex("More", "N", false, 0, nullptr), -67);
  EXPECT_EQ(r.GetIndexNo("tmp001"), 49);
  EXPECT_TRUE(F.Fs.FileExists(F.Directory + "Orders!tmp001.ind"));
  // The hold follows the index when it moves down.
  r.DeleteIndex(0);
  // One index before it is gone, so 49 became 48. ReleaseIndex goes by name, since a position kept
  // from the time of the hold would now be wrong.
  EXPECT_EQ(r.GetIndexNo("tmp001"), 48);
  EXPECT_EQ(r.CanDeleteIndex(48), -116);
  // Another temporary index gets another name.
  ASSERT_EQ(r.CreateTempIndex(Vector(r, "N"), false), 49);
  EXPECT_EQ(r.GetIndexFile(49)->GetIndexName(), "tmp002");
  // Removes tmp002, which is not held and would otherwise be there to drop as well.
  r.DeleteIndex(49);
  // Once every hold is released, the index makes room.
  r.ReleaseIndex("tmp001");
  EXPECT_EQ(r.CanDeleteIndex(48), -116);
  r.ReleaseIndex("tmp001");
  EXPECT_EQ(r.CanDeleteIndex(48), 0);
  // With 49 indexes on the table, More takes position 49 and nothing is dropped. More2 then finds
  // it full: tmp001 at 48 goes, More moves down to 48 and More2 gets 49.
  ASSERT_EQ(r.AddIndex("More", "N", false, 0, nullptr), 49);
  EXPECT_EQ(r.AddIndex("More2", "N", false, 0, nullptr), 49);
  EXPECT_EQ(r.GetIndexNo("More"), 48);
  EXPECT_EQ(r.GetIndexNo("tmp001"), -6);
  EXPECT_FALSE(F.Fs.FileExists(F.Directory + "Orders!tmp001.ind"));
}

TEST_F(Indexes, DeletingNeedsTheRightAndTheListenersConsent) {
  // Refuses the deletion of an index on demand and ignores the other events.
  struct Veto : IRelationListener {
    bool Allow = true;
    std::string GetTag() override { return {}; }
    void RowDeleted(int32_t, int32_t) override {}
    void RowModified(int32_t) override {}
    void RelationChanged() override {}
    void RelationEmptied() override {}
    void CanDeleteIndex(uint8_t, bool& allowed) override {
      if (!Allow) allowed = false;
    }
    void IndexDeleted(uint8_t) override {}
    bool IsEditingRecord(int32_t) override { return false; }
  } veto;
  TTestRelation& r = Table(5);
  ASSERT_EQ(r.AddIndex("sys_Id", "Name", false, 0, nullptr), 0);
  ASSERT_EQ(r.AddIndex("ByCity", "City", false, 0, nullptr), 1);
  ASSERT_EQ(r.CreateTempIndex(Vector(r, "N"), false), 2);
  r.AddAccessor(&veto);
  EXPECT_EQ(r.CanDeleteIndex(0), -34);  // automatic, whatever the rights
  EXPECT_EQ(r.CanDeleteIndex(1), 0);
  veto.Allow = false;
  // A listener's refusal has its own code, -116, apart from the -34 for automatic indexes and
  // missing rights.
  EXPECT_EQ(r.CanDeleteIndex(1), -116);
  veto.Allow = true;
  r.SetRights(1);
  EXPECT_EQ(r.CanDeleteIndex(1), -34);
  EXPECT_EQ(r.CanDeleteIndex(2), 0);
  // The fixture's table outlives this local listener, so the listener is taken off before the test
  // ends.
  r.RemoveAccessor(&veto);
  // The name is copied while the index is still there to ask. DeleteIndex goes ahead under the
  // rights for which CanDeleteIndex has just refused, so callers have to ask CanDeleteIndex first.
  const std::string file = r.GetIndexFile(1)->GetIndexFileName();
  r.DeleteIndex(1);
  EXPECT_FALSE(F.Fs.FileExists(file));
  EXPECT_EQ(r.GetIndexNo("ByCity"), -6);
  EXPECT_EQ(r.GetIndexNo("tmp001"), 1);  // the later index moved down
}

TEST_F(Indexes, OpeningLazilyRebuildsAutomaticIndexesOnly) {
  TTestRelation& r = Table(5);
  // Miller becomes record 1 and Adams record 2. An index in name order starts with record 2, which
  // shows below that the rebuilt file was filled and not just created.
  for (const char* name : {"Miller", "Adams"}) {
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetAnsiString(rec, 1, false, name);
    r.Add(rec);
  }
  ASSERT_EQ(r.AddIndex("sys_Id", "Name", false, 0, nullptr), 0);
  ASSERT_EQ(r.AddIndex("ByName", "Name", false, 0, nullptr), 1);
  const std::string automatic = r.GetIndexFile(0)->GetIndexFileName();
  const std::string user = r.GetIndexFile(1)->GetIndexFileName();
  // Leaves the indexes closed until they are asked for, so the files can be deleted before the
  // next open.
  r.ReopenIndexes();
  F.Fs.DeleteFile(automatic);
  F.Fs.DeleteFile(user);
  EXPECT_EQ(r.OpenIndexFile(0, false), 0);  // built anew
  EXPECT_TRUE(F.Fs.FileExists(automatic));
  // Room for the 31 bytes of a full Name key together with its record number.
  uint8_t key[40];
  ASSERT_EQ(r.FindFirstIndexInfo(0, key), 0);
  EXPECT_EQ(GetKeyRecordNo(key), 2);
  // A user index is not rebuilt. The first try reports the missing file with -2; from then on
  // opening and searching answer -95.
  EXPECT_EQ(r.OpenIndexFile(1, false), -2);
  EXPECT_EQ(r.OpenIndexFile(1, false), -95);
  EXPECT_EQ(r.FindFirstIndexInfo(1, key), -95);
  EXPECT_EQ(F.Services->GetLastErrorDetail(), "ByName");
  EXPECT_EQ(r.ReadLocks, 0);
  // A damaged automatic index is dropped to make room.
  r.GetIndexFile(0)->Schliesse_Index();
  r.GetIndexFile(0)->SetOpenFailed(true);
  EXPECT_TRUE(r.RemoveUnneededTemporaryIndexes());
  EXPECT_EQ(r.GetIndexNo("sys_Id"), -6);
}

TEST_F(Indexes, AStoredDefinitionThatNoLongerFitsIsMarkedDamaged) {
  TTestRelation& r = Table(5);
  ASSERT_EQ(r.AddIndex("ByN", "N", false, 0, nullptr), 0);
  // The definition is checked when an index is opened, so the index has to be closed before its
  // column changes.
  r.ReopenIndexes();
  r.GetColumnDef(3)->ColumnType = bctHugeInt;
  // The stored part still says bctLongInt, which no longer agrees with the column. The first open
  // reports the misfit with -28 and sets the mark, so the next one gives -95.
  EXPECT_EQ(r.OpenIndexFile(0, false), -28);
  EXPECT_TRUE(r.GetIndexFile(0)->GetOpenFailed());
  EXPECT_FALSE(r.GetIndexFile(0)->GetIsOpen());
  EXPECT_EQ(r.OpenIndexFile(0, false), -95);
}

}  // namespace
}  // namespace brenmox
