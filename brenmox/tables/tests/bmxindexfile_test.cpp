#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

class IndexFile : public ::testing::Test {
protected:
  std::vector<uint8_t> FileBytes(const std::string& name) {
    const int32_t h = F.Fs.OpenFile(name, fmOpenRead | fmShareDenyNone);
    EXPECT_GE(h, 0) << name;
    std::vector<uint8_t> bytes(std::size_t(F.Fs.GetFileSize(h)));
    F.Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    F.Fs.CloseFile(h);
    return bytes;
  }
  void WriteBytes(const std::string& name, int64_t position, const std::vector<uint8_t>& bytes) {
    const int32_t h = F.Fs.OpenFile(name, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0);
    F.Fs.FileWrite(h, position, bytes.data(), int32_t(bytes.size()));
    F.Fs.CloseFile(h);
  }
  // The user data of an index file: after the 30-byte header from level 4,
  // the 14-byte header below.
  std::vector<uint8_t> UserData(const std::string& name, int16_t level, std::size_t count) {
    const std::vector<uint8_t> bytes = FileBytes(name);
    const std::size_t start = level >= 4 ? 30 : 14;
    return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(start),
                                bytes.begin() + std::ptrdiff_t(start + count));
  }

  TTableFixture F;
};

TEST_F(IndexFile, UserDataOfAColumnIndexFromLevelFour) {
  TTestRelation& r = F.AddRelation("T", 5, {{"Name", bctString, 20, cdfMayBeNull}, {"N", bctLongInt}});
  for (int32_t i : {3, 1, 2}) {
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetInt32(rec, 2, false, i);
    r.Add(rec);
  }
  const int16_t n = r.AddIndex("Both", "-Name, N", true, 0, nullptr);
  ASSERT_GE(n, 0);
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  EXPECT_EQ(index.UserDataSize(), 21);
  const std::vector<uint8_t> expected = {
      3, 0, 0, 0,               // key count
      1,                        // unique flag: no two keys alike
      0,                        // no expression
      1,                        // must be unique
      2, 0,                     // levels
      0x01, 0x80, 22, 0, 1,     // -Name, 22 bytes, String
      0x02, 0x00, 4, 0, 16,     // N, 4 bytes, LongInt
      30, 0};                   // stored key size
  EXPECT_EQ(UserData(index.GetIndexFileName(), 5, expected.size()), expected);
}

TEST_F(IndexFile, UserDataOfAnExpressionIndex) {
  TTestRelation& r = F.AddRelation("T", 5, {{"Name", bctString, 20}});
  const int16_t n = r.AddIndex("Expr", "(Upper(Name)):19", false, 0, nullptr);
  ASSERT_GE(n, 0);
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  EXPECT_EQ(index.UserDataSize(), 16 + 2 * 11);
  EXPECT_TRUE(index.GetIsExpression());
  EXPECT_EQ(index.GetExpression(), u"Upper(Name)");
  std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 20, 0, 11, 0};
  for (char c : std::string("Upper(Name)")) {
    expected.push_back(uint8_t(c));
    expected.push_back(0);
  }
  expected.push_back(0x04);  // stored key size 260
  expected.push_back(0x01);
  EXPECT_EQ(UserData(index.GetIndexFileName(), 5, expected.size()), expected);
  // It reads back with its text put into the vector.
  r.ReopenIndexes();
  ASSERT_TRUE(r.CheckIndexOpen(uint8_t(n), true));
  EXPECT_EQ(GetIndexVectorText(r.GetIndexFile(uint8_t(n))->GetIV()), "Upper(Name)");
  EXPECT_EQ(r.GetIndexFile(uint8_t(n))->GetExpression(), u"Upper(Name)");
}

TEST_F(IndexFile, OldLevelsMarkAUniqueIndexInItemTen) {
  TTestRelation& r = F.AddRelation("Cust", 3, {{"A", bctLongInt}, {"B", bctSmallInt}});
  const int16_t n = r.AddIndex("ab", "A, -B", true, 0, nullptr);
  ASSERT_GE(n, 0);
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  EXPECT_EQ(index.GetIndexName(), "ab.ind");
  EXPECT_EQ(index.UserDataSize(), 57);
  const std::vector<uint8_t> data = UserData(index.GetIndexFileName(), 3, 57);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 10),
            (std::vector<uint8_t>{1, 0, 4, 0, 16, 2, 0x80, 2, 0, 2}));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 45, data.begin() + 50), (std::vector<uint8_t>{0, 0, 0, 0, 255}));
  EXPECT_EQ(data[50], 1);                                             // unique flag
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 51, data.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 10, 0}));               // key count, key size
  r.ReopenIndexes();
  ASSERT_TRUE(r.CheckIndexOpen(uint8_t(n), true));
  EXPECT_TRUE(r.GetIndexFile(uint8_t(n))->GetMustBeUnique());
  EXPECT_EQ(r.GetIndexFile(uint8_t(n))->GetLevelCount(), 2);
}

TEST_F(IndexFile, OldLevelsRefuseAUniqueIndexOfTenItemsAndAnyOfEleven) {
  std::vector<TColumn> columns;
  for (int i = 1; i <= 11; ++i) columns.push_back({"C" + std::to_string(i), bctLongInt});
  TTestRelation& r = F.AddRelation("Wide", 3, columns);
  const std::string ten = "C1, C2, C3, C4, C5, C6, C7, C8, C9, C10";
  EXPECT_EQ(r.AddIndex("u10", ten, true, 0, nullptr), -61);
  EXPECT_EQ(r.GetIndexNo("u10"), -6);
  EXPECT_EQ(r.AddIndex("e11", ten + ", C11", false, 0, nullptr), -61);
  const int16_t plain = r.AddIndex("p10", ten, false, 0, nullptr);
  ASSERT_GE(plain, 0);
  r.ReopenIndexes();
  ASSERT_TRUE(r.CheckIndexOpen(uint8_t(plain), true));
  EXPECT_EQ(r.GetIndexFile(uint8_t(plain))->GetLevelCount(), 10);
  EXPECT_FALSE(r.GetIndexFile(uint8_t(plain))->GetMustBeUnique());
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(plain));
  TLongIndexVector eleven = index.GetIV();
  eleven[10] = {11, 4, uint8_t(bctLongInt)};
  EXPECT_EQ(index.SetIV(eleven), -61);
  EXPECT_EQ(index.SetUnique(), -61);
}

TEST_F(IndexFile, KeyOperationsOnAnEmptyIndexTakeNoLock) {
  TTestRelation& r = F.AddRelation("T", 5, {{"N", bctLongInt}});
  const int16_t n = r.AddIndex("N", "N", false, 0, nullptr);
  ASSERT_GE(n, 0);
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  uint8_t key[8] = {};
  int32_t locks = 0;
  r.OnLock = [&]() { ++locks; };
  EXPECT_EQ(index.Suche_Index(key), 1);
  EXPECT_EQ(index.Erster_Index(key), 1);
  EXPECT_EQ(index.Naechster_Index(key), 1);
  EXPECT_EQ(index.Loesche_Index(key), 1);
  EXPECT_EQ(locks, 0);
  SetKeyRecordNo(key, 1);
  EXPECT_EQ(index.Add_Index(key), 0);
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(index.GetItemCount(), 1);
  EXPECT_EQ(index.Erster_Index(key), 0);
  EXPECT_EQ(GetKeyRecordNo(key), 1);
  // Emptied again, it answers without a lock as before its first key.
  index.Clear_Index();
  locks = 0;
  EXPECT_EQ(index.Suche_Index(key), 1);
  EXPECT_EQ(index.Naechster_Index(key), 1);
  EXPECT_EQ(index.Letzter_Index(key), 1);
  EXPECT_EQ(index.Loesche_Index(key), 1);
  EXPECT_EQ(locks, 0);
}

TEST_F(IndexFile, TheUniqueFlagFollowsEqualKeysUntilCleared) {
  TTestRelation& r = F.AddRelation("T", 5, {{"N", bctLongInt}});
  const int16_t n = r.AddIndex("N", "N", false, 0, nullptr);
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  uint8_t a[8] = {1, 0, 0, 0, 7, 0, 0, 0};
  uint8_t b[8] = {2, 0, 0, 0, 8, 0, 0, 0};
  uint8_t c[8] = {3, 0, 0, 0, 7, 0, 0, 0};
  ASSERT_EQ(index.Add_Index(a), 0);
  ASSERT_EQ(index.Add_Index(b), 0);
  EXPECT_TRUE(index.GetIsUnique());
  ASSERT_EQ(index.Add_Index(c), 0);
  EXPECT_FALSE(index.GetIsUnique());
  EXPECT_EQ(index.GetItemCount(), 3);
  EXPECT_EQ(index.Loesche_Index(c), 0);
  EXPECT_EQ(index.GetItemCount(), 2);
  index.Clear_Index();
  EXPECT_TRUE(index.GetIsUnique());
  EXPECT_EQ(index.GetItemCount(), 0);
}

TEST_F(IndexFile, AClosedIndexAnswersNeutralValues) {
  TTestRelation& r = F.AddRelation("T", 5, {{"N", bctLongInt}});
  const int16_t n = r.AddIndex("N", "N", false, 0, nullptr);
  r.ReopenIndexes();
  TBmxIndexFile& index = *r.GetIndexFile(uint8_t(n));
  ASSERT_FALSE(index.GetIsOpen());
  EXPECT_EQ(index.GetColumnType(1), 157);
  EXPECT_EQ(index.GetByteCount(1), -1);
  EXPECT_FALSE(index.GetAscending(1));
  ASSERT_TRUE(r.CheckIndexOpen(uint8_t(n), true));
  EXPECT_EQ(index.GetColumnType(1), bctLongInt);
  EXPECT_EQ(index.GetByteCount(1), 4);
  EXPECT_EQ(index.GetByteCount(257), -1);
  EXPECT_TRUE(index.GetAscending(1));
}

TEST_F(IndexFile, ADamagedDefinitionMakesTheIndexUnusable) {
  struct Damage {
    int64_t Offset;  // from the start of the user data
    std::vector<uint8_t> Bytes;
  } damages[] = {
      {7, {0x01, 0x01}},        // 257 levels: more than a vector holds
      {7, {0xFF, 0xFF}},        // far more than the page holds
      {7, {0, 0}},              // no levels
      {14, {9, 0}},             // a stored key size other than the tree's
      {9, {0, 0}},              // the first item ends the vector early
  };
  int32_t i = 0;
  for (const Damage& d : damages) {
    TTestRelation& r = F.AddRelation("D" + std::to_string(++i), 5, {{"N", bctLongInt}});
    const int16_t n = r.AddIndex("N", "N", false, 0, nullptr);
    ASSERT_GE(n, 0);
    const std::string file = r.GetIndexFile(uint8_t(n))->GetIndexFileName();
    r.ReopenIndexes();
    WriteBytes(file, 30 + d.Offset, d.Bytes);
    EXPECT_FALSE(r.CheckIndexOpen(uint8_t(n), true)) << i;
    EXPECT_TRUE(r.GetIndexFile(uint8_t(n))->GetOpenFailed());
    uint8_t key[8] = {};
    EXPECT_EQ(r.FindFirstIndexInfo(uint8_t(n), key), -95);
    EXPECT_EQ(F.Services->GetLastErrorNumber(), -95);
  }
  // An expression text running past the page.
  TTestRelation& e = F.AddRelation("E", 5, {{"Name", bctString, 20}});
  const int16_t n = e.AddIndex("X", "(Upper(Name)):19", false, 0, nullptr);
  const std::string file = e.GetIndexFile(uint8_t(n))->GetIndexFileName();
  e.ReopenIndexes();
  WriteBytes(file, 30 + 12, {0xFF, 0x00});
  EXPECT_FALSE(e.CheckIndexOpen(uint8_t(n), true));
}

// The relation's order through its general comparison only: no compiled
// plan, so the tree calls IndexLess for every comparison.
class TGeneralOrder : public IBmxKeyOrder {
public:
  explicit TGeneralOrder(TBmxRelation& relation) : Relation(relation) {}
  bool IndexLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique, const TLongIndexVector& vector) override {
    return Relation.IndexLess(keyA, keyB, unique, vector);
  }

private:
  TBmxRelation& Relation;
};

TEST_F(IndexFile, InsertsAndDeletesLeaveTheBytesTheGeneralComparisonLeaves) {
  // Two indexes of one definition take the same keys in the same turn, one
  // in the usual way (its compiled order, the tree's own for one integer
  // item), the other through the general comparison alone: the files must
  // come out byte for byte alike (same splits, same counts, same unique
  // flag). Values are few, so that keys tie and the unique flag clears.
  // A third index of the definition keeps count and flag aside while it
  // takes the keys (a bulk update), its inserts leaving them to their
  // owner: with both written at its end, it must come out alike too.
  struct Case {
    int16_t Level;
    std::vector<TColumn> Columns;
    std::string Definition;
  } cases[] = {
      {5, {{"N", bctLongInt}}, "N"},
      {5, {{"N", bctLongInt, 0, cdfMayBeNull}}, "-N"},
      {5, {{"B", bctHugeInt, 0, cdfMayBeNull}}, "B"},
      {3, {{"S", bctSmallInt, 0, cdfMayBeNull}}, "-S"},
      {5, {{"Name", bctString, 12, cdfMayBeNull}, {"S", bctSmallInt, 0, cdfMayBeNull}}, "Name, -S"},
      {4, {{"W", bctWideString, 6}, {"D", bctFloat, 0, cdfMayBeNull}}, "-W, D"},
  };
  static const char* texts[] = {"abc", "ABC", "Abd", "\xC4" "bc", "abc ", "zeta", "m\xFC" "ller", "muller", "", "a^b"};
  static const char16_t* wides[] = {u"Bonn", u"bonn", u"\u00C4rhus", u"", u"\u4E2D", u"Zz"};
  std::mt19937 rng(2026);
  int32_t relationNo = 0;
  for (const Case& c : cases) {
    TTestRelation& r = F.AddRelation("Same" + std::to_string(++relationNo), c.Level, c.Columns);
    const int16_t usual = r.AddIndex("U", c.Definition, false, 0, nullptr);
    const int16_t general = r.AddIndex("G", c.Definition, false, 0, nullptr);
    ASSERT_GE(usual, 0) << c.Definition;
    ASSERT_GE(general, 0) << c.Definition;
    const int16_t aside = r.AddIndex("K", c.Definition, false, 0, nullptr);
    ASSERT_GE(aside, 0) << c.Definition;
    TBmxIndexFile& u = *r.GetIndexFile(uint8_t(usual));
    TBmxIndexFile& g = *r.GetIndexFile(uint8_t(general));
    TBmxIndexFile& k = *r.GetIndexFile(uint8_t(aside));
    k.BeginBulkUpdate();
    TGeneralOrder order(r);
    g.SetCallbacks(&r, {}, &order);
    const std::size_t size = std::size_t(u.GetStoredKeySize());
    std::vector<std::vector<uint8_t>> keys;
    const auto value = [&](int32_t column, std::vector<uint8_t>& rec) {
      const bool isNull = (c.Columns[std::size_t(column - 1)].Flags & cdfMayBeNull) != 0 && rng() % 7 == 0;
      const int32_t v = int32_t(rng() % 40) - 20;
      switch (c.Columns[std::size_t(column - 1)].Type) {
        case bctLongInt: r.SetInt32(rec, column, isNull, v * 1000); break;
        case bctHugeInt: r.SetInt64(rec, column, isNull, int64_t(v) << 40); break;
        case bctSmallInt: r.SetInt16(rec, column, isNull, int16_t(v)); break;
        case bctFloat: r.SetDouble(rec, column, isNull, v / 4.0); break;
        case bctString: r.SetAnsiString(rec, column, isNull, texts[rng() % std::size(texts)]); break;
        default: r.SetWideString(rec, column, isNull, wides[rng() % std::size(wides)]); break;
      }
    };
    // Enough keys for a tree of more than one level, in random order,
    // with a run in order in between (the leaf the last insert left).
    for (int32_t recordNo = 1; recordNo <= 3000; ++recordNo) {
      std::vector<uint8_t> rec = r.NewRecord();
      for (int32_t column = 1; column <= int32_t(c.Columns.size()); ++column) value(column, rec);
      std::vector<uint8_t> key(size, 0);
      r.CalcIndexInfo(rec, u.GetIV(), key.data(), recordNo);
      if (recordNo >= 1000 && recordNo < 1500) {
        key = keys.back();
        SetKeyRecordNo(key.data(), recordNo);
      }
      keys.push_back(key);
      std::vector<uint8_t> a = key, b = key, d = key;
      ASSERT_EQ(u.Add_Index(a.data()), 0) << c.Definition << " key " << recordNo;
      ASSERT_EQ(g.Add_Index(b.data()), 0) << c.Definition << " key " << recordNo;
      ASSERT_EQ(k.Add_Index(d.data()), 0) << c.Definition << " key " << recordNo;
    }
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      std::vector<uint8_t> a = keys[i], b = keys[i], d = keys[i];
      ASSERT_EQ(u.Loesche_Index(a.data()), 0) << c.Definition << " key " << i;
      ASSERT_EQ(g.Loesche_Index(b.data()), 0) << c.Definition << " key " << i;
      ASSERT_EQ(k.Loesche_Index(d.data()), 0) << c.Definition << " key " << i;
    }
    k.EndBulkUpdate();
    EXPECT_FALSE(u.GetIsUnique()) << c.Definition;
    EXPECT_EQ(u.GetItemCount(), 2000) << c.Definition;
    EXPECT_GT(u.GetBTree().GetHeight(), 1) << c.Definition;
    u.Flush();
    g.Flush();
    k.Flush();
    const std::vector<uint8_t> usualBytes = FileBytes(u.GetIndexFileName());
    const std::vector<uint8_t> generalBytes = FileBytes(g.GetIndexFileName());
    const std::vector<uint8_t> asideBytes = FileBytes(k.GetIndexFileName());
    ASSERT_EQ(usualBytes.size(), generalBytes.size()) << c.Definition;
    EXPECT_TRUE(usualBytes == generalBytes) << c.Definition;
    EXPECT_TRUE(usualBytes == asideBytes) << c.Definition;
  }
}


TEST_F(IndexFile, AUniqueCheckBeforeEachInsertLeavesTheBytesInsertsAloneLeave) {
  // A table checks a unique index before each insert: it searches for the
  // key's values with record number 0, and the insert that follows takes
  // the place that search found. Two unique indexes of one definition
  // take the same keys, one searched before each insert, the other not:
  // the files must come out byte for byte alike. A key whose values are
  // there already is refused by the search, as the table refuses its row,
  // and goes into neither. Values run up, down and at random. A third
  // index, searched too, keeps count and flag aside while it takes the
  // keys (a bulk update), as the inserts before they kept them did, and
  // must come out alike as well.
  struct Case {
    int16_t Level;
    std::vector<TColumn> Columns;
    std::string Definition;
  } cases[] = {
      {5, {{"N", bctLongInt}}, "N"},
      {5, {{"N", bctLongInt, 0, cdfMayBeNull}}, "-N"},
      {5, {{"B", bctHugeInt, 0, cdfMayBeNull}}, "B"},
      {3, {{"S", bctSmallInt, 0, cdfMayBeNull}}, "-S"},
      {5, {{"Name", bctString, 12, cdfMayBeNull}, {"S", bctSmallInt, 0, cdfMayBeNull}}, "Name, -S"},
      {4, {{"W", bctWideString, 6}, {"D", bctFloat, 0, cdfMayBeNull}}, "-W, D"},
  };
  static const char* texts[] = {"abc", "ABC", "Abd", "\xC4" "bc", "abc ", "zeta", "m\xFC" "ller", "muller", "", "a^b"};
  static const char16_t* wides[] = {u"Bonn", u"bonn", u"\u00C4rhus", u"", u"\u4E2D", u"Zz"};
  std::mt19937 rng(2027);
  int32_t relationNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Definition);
    TTestRelation& r = F.AddRelation("Unique" + std::to_string(++relationNo), c.Level, c.Columns);
    const int16_t checked = r.AddIndex("C", c.Definition, true, 0, nullptr);
    const int16_t alone = r.AddIndex("A", c.Definition, true, 0, nullptr);
    ASSERT_GE(checked, 0);
    ASSERT_GE(alone, 0);
    const int16_t aside = r.AddIndex("K", c.Definition, true, 0, nullptr);
    ASSERT_GE(aside, 0);
    TBmxIndexFile& u = *r.GetIndexFile(uint8_t(checked));
    TBmxIndexFile& a = *r.GetIndexFile(uint8_t(alone));
    TBmxIndexFile& o = *r.GetIndexFile(uint8_t(aside));
    o.BeginBulkUpdate();
    ASSERT_TRUE(u.GetMustBeUnique());
    const std::size_t size = std::size_t(u.GetStoredKeySize());
    // Value k of a run: the columns follow it up (ascending), down, or at
    // random; a few values come twice.
    const auto fill = [&](std::vector<uint8_t>& rec, int32_t k) {
      for (int32_t column = 1; column <= int32_t(c.Columns.size()); ++column) {
        const bool isNull = (c.Columns[std::size_t(column - 1)].Flags & cdfMayBeNull) != 0 && k % 97 == 13;
        const int32_t v = column == 1 ? k : k % 5;
        switch (c.Columns[std::size_t(column - 1)].Type) {
          case bctLongInt: r.SetInt32(rec, column, isNull, v * 1000); break;
          case bctHugeInt: r.SetInt64(rec, column, isNull, int64_t(v) << 36); break;
          case bctSmallInt: r.SetInt16(rec, column, isNull, int16_t(v)); break;
          case bctFloat: r.SetDouble(rec, column, isNull, v / 4.0); break;
          case bctString:
            r.SetAnsiString(rec, column, isNull,
                            std::string(texts[std::size_t(k) % std::size(texts)]) + std::to_string(k / 10));
            break;
          default: {
            std::u16string text = wides[std::size_t(k) % std::size(wides)];
            for (const char digit : std::to_string(k / 40)) text += char16_t(digit);
            r.SetWideString(rec, column, isNull, text);
            break;
          }
        }
      }
    };
    std::vector<int32_t> values;
    for (int32_t k = 0; k < 1200; ++k) values.push_back(k - 600);
    for (int32_t k = 1200; k-- > 0;) values.push_back(k + 700);
    for (int32_t k = 0; k < 1200; ++k) values.push_back(int32_t(rng() % 4000) - 2000);
    int32_t recordNo = 0, refused = 0;
    for (const int32_t k : values) {
      std::vector<uint8_t> rec = r.NewRecord();
      fill(rec, k);
      std::vector<uint8_t> key(size, 0);
      r.CalcIndexInfo(rec, u.GetIV(), key.data(), ++recordNo);
      std::vector<uint8_t> probe = key;
      SetKeyRecordNo(probe.data(), 0);
      std::vector<uint8_t> otherProbe = probe;
      const int16_t found = u.Suche_Index(probe.data());
      ASSERT_GE(found, 0);
      ASSERT_EQ(o.Suche_Index(otherProbe.data()), found);
      if (found == 0 && r.IsSameIndexKey(probe.data(), key.data(), u.GetIV())) {
        ++refused;
        continue;
      }
      std::vector<uint8_t> x = key, y = key, z = key;
      ASSERT_EQ(u.Add_Index(x.data()), 0) << k;
      ASSERT_EQ(a.Add_Index(y.data()), 0) << k;
      ASSERT_EQ(o.Add_Index(z.data()), 0) << k;
    }
    o.EndBulkUpdate();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(u.GetItemCount(), recordNo - refused);
    EXPECT_GT(u.GetBTree().GetHeight(), 1);
    u.Flush();
    a.Flush();
    o.Flush();
    const std::vector<uint8_t> checkedBytes = FileBytes(u.GetIndexFileName());
    const std::vector<uint8_t> aloneBytes = FileBytes(a.GetIndexFileName());
    ASSERT_EQ(checkedBytes.size(), aloneBytes.size());
    EXPECT_TRUE(checkedBytes == aloneBytes);
    EXPECT_TRUE(checkedBytes == FileBytes(o.GetIndexFileName()));
  }
}

}  // namespace
}  // namespace brenmox
