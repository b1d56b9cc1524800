/*
 * Checks how index keys of a relation are made, ordered, searched and turned back into values and
 * definition texts. The randomized tests run an index file and a plain in-memory model side by
 * side: records enter both, keys are deleted from both, and walks and searches must then agree.
 * The smaller tests build keys with CalcIndexInfo from a hand-written or translated index vector
 * and compare the bytes or the order directly. The fixtures own a table fixture that hands out
 * relations by reference, so it has to outlive them. A key begins with its record number in four
 * bytes, and the column items follow in the order of the vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

// --- A model of the key order -------------------------------------------------------------------------

// One record's key columns as the model sees them.
struct ModelKey {
  // An empty optional stands for null, which is distinct from the empty string that RandomKey can
  // also draw.
  std::optional<std::string> Name;
  std::optional<int16_t> Score;  // descending in the index
  std::u16string City;
  int32_t RecordNo = 0;
};

// Reduces a comparison result to -1, 0 or 1, so that it can be negated for a descending item
// whatever size the collation returned.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The order the engine promises, written from its description: null before
// a value, the collation without options for texts, a descending item
// reversed, equal keys by record number.
struct ModelLess {
  // The first column that differs decides. The final step to the record number means that two
  // different records never compare equal, so the multimap has one definite order to hold against
  // the index.
  bool operator()(const ModelKey& a, const ModelKey& b) const {
    int r;
    // Two nulls give 0 here and pass the decision on to the next column; one null gives -1 or 1
    // and the text comparison is not reached, as there would be no string to read.
    if (!a.Name || !b.Name)
      r = int(a.Name.has_value()) - int(b.Name.has_value());
    else
      r = Sign(StrCmpL(a.Name->data(), b.Name->data(), int32_t(a.Name->size()), int32_t(b.Name->size()), 0));
    if (r != 0) return r < 0;
    if (!a.Score || !b.Score)
      r = int(a.Score.has_value()) - int(b.Score.has_value());
    else
      r = Sign(*a.Score - *b.Score);
    // The negation reverses nulls along with the values. Scores 10 and 5 give r = 1, so -r < 0
    // holds and 10 comes first; null against 5 gives r = -1, so the null comes after the value.
    if (r != 0) return -r < 0;
    r = Sign(StrCmpU(a.City.data(), b.City.data(), int32_t(a.City.size()), int32_t(b.City.size()), 0));
    if (r != 0) return r < 0;
    return a.RecordNo < b.RecordNo;
  }
};

// Holds one relation with a nullable text, a nullable small integer and a wide text, and a
// generator with a fixed seed, so a failing run repeats with the same data.
class KeyModel : public ::testing::Test {
protected:
  KeyModel()
      : R(F.AddRelation("People", 5, {{"Name", bctString, 12, cdfMayBeNull},
                                      {"Score", bctSmallInt, 0, cdfMayBeNull},
                                      {"City", bctWideString, 8}})),
        Rng(4711) {}

  // Draws from short lists so that equal columns come up often and the later items and record
  // numbers get to decide. RecordNo stays 0 until the caller sets it.
  ModelKey RandomKey() {
    // The literal after \xC4 is split because b and c are hex digits and would otherwise be read
    // as part of the escape.
    static const char* names[] = {"abc", "ABC", "Abd", "\xC4" "bc", "abc ", "zeta", "Zeta", "m\xFC" "ller",
                                  "muller", "", "a^b", "\x7F"};
    static const char16_t* cities[] = {u"Bonn", u"bonn", u"\u00C4rhus", u"Z\u00FCrich", u"", u"\u4E2D"};
    ModelKey k;
    if (Rng() % 6 != 0) k.Name = names[Rng() % std::size(names)];
    // The generator yields unsigned numbers, so the cast has to come before the subtraction: a
    // draw of 0 becomes -10 and a draw of 20 becomes 10.
    if (Rng() % 5 != 0) k.Score = int16_t(int32_t(Rng() % 21) - 10);
    k.City = cities[Rng() % std::size(cities)];
    return k;
  }

  // The record number is not part of the record's bytes; callers hand it to CalcIndexInfo
  // separately. A null column is passed with an empty or zero value beside its null flag.
  std::vector<uint8_t> RecordOf(const ModelKey& k) {
    std::vector<uint8_t> rec = R.NewRecord();
    R.SetAnsiString(rec, 1, !k.Name, k.Name.value_or(""));
    R.SetInt16(rec, 2, !k.Score, k.Score.value_or(0));
    R.SetWideString(rec, 3, false, k.City);
    return rec;
  }

  // Collects the record numbers of an index from one end to the other. The key buffer is the
  // cursor: a Find call leaves the entry it found there, and the next call continues from it, so
  // it must not be changed in between.
  std::vector<int32_t> Walk(uint8_t indexNo, bool backward) {
    std::vector<int32_t> records;
    // This is an EXPECT because an ASSERT returns without a value and cannot stand in a function
    // that returns a vector.
    EXPECT_TRUE(R.CheckIndexOpen(indexNo, true));
    std::vector<uint8_t> key(std::size_t(R.GetIndexFile(indexNo)->GetStoredKeySize()), 0);
    int16_t res = backward ? R.FindLastIndexInfo(indexNo, key.data()) : R.FindFirstIndexInfo(indexNo, key.data());
    // Any result other than 0 ends the walk, an error as well as the end of the index; an early
    // stop shows up as a shorter list in the caller's comparison.
    while (res == 0) {
      records.push_back(GetKeyRecordNo(key.data()));
      res = backward ? R.FindPrevIndexInfo(indexNo, key.data()) : R.FindNextIndexInfo(indexNo, key.data());
    }
    return records;
  }

  // Declared before R because members are initialized in this order and R refers to a relation
  // that F creates.
  TTableFixture F;
  TTestRelation& R;
  std::mt19937 Rng;
};

// Compares the index with the model after a build over existing records, after mixed inserts and
// deletes, in searches, and once more after reopening.
TEST_F(KeyModel, TheIndexFileKeepsTheModelsOrderThroughBuildsInsertsAndDeletes) {
  std::multimap<ModelKey, int32_t, ModelLess> model;
  // These records exist before the index does, so AddIndex has to build it from all 1500 of them.
  // The model takes i as the record number, which presumes that Add numbers records from 1
  // upwards.
  for (int32_t i = 1; i <= 1500; ++i) {
    ModelKey k = RandomKey();
    k.RecordNo = i;
    R.Add(RecordOf(k));
    model.emplace(k, i);
  }
  // The definition has to match ModelLess item by item, including the minus before Score.
  const int16_t indexNo = R.AddIndex("ByNameScoreCity", "Name, -Score, City", false, 0, nullptr);
  // Checked while still signed: a negative error code cast to uint8_t would look like an ordinary
  // index number.
  ASSERT_GE(indexNo, 0);
  const uint8_t n = uint8_t(indexNo);
  // The reference is used up to ReopenIndexes; after that the walk fetches the index file again by
  // its number.
  TBmxIndexFile& index = *R.GetIndexFile(n);

  // Inserts through the table and deletes of single keys.
  std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
  for (int32_t round = 0; round < 600; ++round) {
    // About one round in three deletes, so the index grows from 1500 to roughly 1700 entries while
    // keys leave it at random places.
    if (Rng() % 3 == 0 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, Rng() % model.size());
      // The key to delete needs the record number of the entry as well, because several records
      // may share the same column values. It is made before the erase, which invalidates the
      // iterator.
      R.CalcIndexInfo(RecordOf(it->first), index.GetIV(), key.data(), it->second);
      ASSERT_EQ(index.Loesche_Index(key.data()), 0);
      model.erase(it);
    } else {
      ModelKey k = RandomKey();
      std::vector<uint8_t> rec = RecordOf(k);
      // Unlike the records added before the build, this one must reach the index through the
      // append itself; otherwise the walk would miss it.
      ASSERT_GE(R.AppendRecord(rec, nullptr), 0);
      // The new record is the last one, so the record count after the append is its number.
      k.RecordNo = R.GetRecordCount();
      model.emplace(k, k.RecordNo);
    }
  }
  std::vector<int32_t> expected;
  for (const auto& [k, recordNo] : model) expected.push_back(recordNo);
  EXPECT_EQ(Walk(n, false), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Walk(n, true), expected);
  EXPECT_EQ(index.GetItemCount(), int32_t(model.size()));

  // A search lands on the smallest key not below the probe.
  for (int32_t probe = 0; probe < 200; ++probe) {
    ModelKey k = RandomKey();
    // Numbers from 0 to 2999 reach beyond the at most 2100 records, so a probe with the columns of
    // existing entries can fall before, between or behind them.
    k.RecordNo = int32_t(Rng() % 3000);
    R.CalcIndexInfo(RecordOf(k), index.GetIV(), key.data(), k.RecordNo);
    const auto it = model.lower_bound(k);
    const int16_t res = index.Suche_Index(key.data());
    // A probe above the last key has nothing to land on, and the search must report 1 rather than
    // 0.
    if (it == model.end()) {
      EXPECT_EQ(res, 1);
    } else {
      ASSERT_EQ(res, 0);
      // The search replaces the probe in the buffer with the entry it found, so the record number
      // read here is the entry's own.
      EXPECT_EQ(GetKeyRecordNo(key.data()), it->second);
    }
  }
  // The index still reads the same from its file.
  R.ReopenIndexes();
  // The list was turned round for the backward walk and is put back into index order here.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Walk(n, false), expected);
}

// Indexes over one integer column compare their keys without calling the
// relation; the order must stay the one described: null first from level
// four on (below it a record keeps no null byte and a null reads as 0),
// a descending column reversed, equal values by record number, and the
// unique flag cleared where two values are equal.
struct OneIntegerCase {
  // Serves to name the case in failure messages; the relation and its index get other, shorter
  // names.
  const char* Name;
  int16_t Type;
  int16_t Level;
  // Below level four a nullable case still draws nulls, but they must then behave as the value 0.
  bool Nullable;
  bool Descending;
};

// One 64-bit value is wide enough for the four integer types tested. Null keys carry the value 0
// throughout.
struct OneIntegerKey {
  bool Null = false;
  int64_t Value = 0;
  int32_t RecordNo = 0;
};

// Runs nine combinations of type, level, null and direction, each with a table of distinct values
// and one with repeats. The model lambda is the single source of the expected order.
TEST_F(KeyModel, OneIntegerIndexesKeepTheModelsOrderSearchesAndUniqueFlag) {
  const OneIntegerCase cases[] = {
      {"Byte5", bctByte, 5, true, false},          {"SmallInt5Desc", bctSmallInt, 5, true, true},
      {"LongInt5", bctLongInt, 5, true, false},    {"LongInt5Desc", bctLongInt, 5, true, true},
      {"LongInt5Plain", bctLongInt, 5, false, false}, {"HugeInt5", bctHugeInt, 5, true, false},
      {"HugeInt5Desc", bctHugeInt, 5, false, true}, {"LongInt3", bctLongInt, 3, true, false},
      {"SmallInt3Desc", bctSmallInt, 3, true, true},
  };
  for (const OneIntegerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int64_t> values;
    switch (c.Type) {
      case bctByte: values = {0, 1, 2, 127, 128, 254, 255}; break;
      // The values sit at the limits and at byte borders. 255 is stored as FF 00 and 256 as 00 01,
      // so a comparison byte by byte from the front would order them wrongly.
      case bctSmallInt: values = {-32768, -32767, -256, -1, 0, 1, 255, 256, 32767}; break;
      // The distance from INT32_MIN to INT32_MAX does not fit in 32 bits, so a comparison that
      // subtracts would get the wrong sign.
      case bctLongInt: values = {INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 255, 65536, INT32_MAX}; break;
      default: values = {INT64_MIN, INT64_MIN + 1, -(int64_t(1) << 32), -1, 0, 1, int64_t(1) << 32, INT64_MAX}; break;
    }
    // Used for both the sort and the lower_bound below, which need the same order to work on the
    // same vector.
    const auto model = [&](const OneIntegerKey& a, const OneIntegerKey& b) {
      int r;
      // The level changes where a null goes: against -1 it comes first at level five, but at level
      // three it counts as 0 and comes after.
      if (c.Level >= 4 && (a.Null || b.Null)) {
        r = int(!a.Null) - int(!b.Null);
      } else {
        // Below level four a record keeps no null byte: a null is its 0.
        const int64_t x = a.Null ? 0 : a.Value, y = b.Null ? 0 : b.Value;
        // Compared and not subtracted, since INT64_MAX minus INT64_MIN would overflow.
        r = x < y ? -1 : x > y ? 1 : 0;
      }
      // Reversed before the record numbers are looked at, so equal values still run upwards by
      // record number in a descending index, while nulls move to the end.
      if (c.Descending) r = -r;
      if (r != 0) return r < 0;
      return a.RecordNo < b.RecordNo;
    };
    const auto set = [&](TTestRelation& r, std::vector<uint8_t>& rec, const OneIntegerKey& k) {
      // A null keeps the value 0 in its bytes.
      const int64_t v = k.Null ? 0 : k.Value;
      switch (c.Type) {
        case bctByte: r.SetUInt8(rec, 1, k.Null, uint8_t(v)); break;
        case bctSmallInt: r.SetInt16(rec, 1, k.Null, int16_t(v)); break;
        case bctLongInt: r.SetInt32(rec, 1, k.Null, int32_t(v)); break;
        default: r.SetInt64(rec, 1, k.Null, v); break;
      }
    };
    const auto randomKey = [&] {
      OneIntegerKey k;
      // A column that is not nullable never gets a null, and no draw is spent on the question.
      k.Null = c.Nullable && Rng() % 6 == 0;
      k.Value = k.Null ? 0 : values[Rng() % values.size()];
      return k;
    };
    // Distinct values build a unique index; a second table holds repeats.
    for (const bool repeats : {false, true}) {
      SCOPED_TRACE(repeats ? "repeats" : "distinct");
      // Short names of their own: low levels name index files by them.
      const std::string name = (repeats ? "R" : "D") + std::to_string(&c - cases);
      // The name joins the kind of table with the position of the case in the array, giving D0,
      // R0, D1 and so on, so no two relations in the fixture share one.
      TTestRelation& r = F.AddRelation(name, c.Level,
                                       {{"V", c.Type, 0, c.Nullable ? cdfMayBeNull : 0u}});
      std::vector<OneIntegerKey> keys;
      // The key comes by value because its record number is filled in here. With append false the
      // record is there for the later build; with append true the open index has to take it in. A
      // failed ASSERT leaves just this lambda, so the key is then not recorded.
      const auto add = [&](OneIntegerKey k, bool append) {
        std::vector<uint8_t> rec = r.NewRecord();
        set(r, rec, k);
        if (append)
          ASSERT_GE(r.AppendRecord(rec, nullptr), 0);
        else
          r.Add(rec);
        k.RecordNo = r.GetRecordCount();
        keys.push_back(k);
      };
      std::vector<OneIntegerKey> start;
      for (const int64_t v : values) start.push_back(OneIntegerKey{false, v, 0});
      // One null is a distinct key from level four on. Below that it would equal the 0 already in
      // the list and spoil the unique table.
      if (c.Nullable && c.Level >= 4) start.push_back(OneIntegerKey{true, 0, 0});
      // Shuffled so that the build has to sort and cannot profit from records that already lie in
      // order.
      std::shuffle(start.begin(), start.end(), Rng);
      for (const OneIntegerKey& k : start) add(k, false);
      // Three hundred draws from at most ten different keys are bound to repeat.
      if (repeats)
        for (int32_t i = 0; i < 300; ++i) add(randomKey(), false);
      const int16_t indexNo = r.AddIndex("I" + name, c.Descending ? "-V" : "V", false, 0, nullptr);
      ASSERT_GE(indexNo, 0);
      const uint8_t n = uint8_t(indexNo);
      TBmxIndexFile* index = r.GetIndexFile(n);
      // Asked right after the build, because the random appends below bring equal values into the
      // distinct table too.
      EXPECT_EQ(index->GetIsUnique(), !repeats);

      // Appends and deletes through the index, then the walk in both
      // directions and searches against the model.
      std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
      // Writes into the shared key buffer. It captures the index pointer by reference, so after
      // the reopening it works with the newly fetched index.
      const auto keyOf = [&](const OneIntegerKey& k) {
        std::vector<uint8_t> rec = r.NewRecord();
        set(r, rec, k);
        r.CalcIndexInfo(rec, index->GetIV(), key.data(), k.RecordNo);
      };
      for (int32_t round = 0; round < 400; ++round) {
        if (Rng() % 3 == 0 && !keys.empty()) {
          const std::size_t at = Rng() % keys.size();
          // The key is made from the element before the erase removes it. The vector needs no
          // order at this stage, as it is sorted once all changes are done.
          keyOf(keys[at]);
          ASSERT_EQ(index->Loesche_Index(key.data()), 0) << round;
          keys.erase(keys.begin() + std::ptrdiff_t(at));
        } else {
          add(randomKey(), true);
        }
      }
      std::sort(keys.begin(), keys.end(), model);
      std::vector<int32_t> expected;
      for (const OneIntegerKey& k : keys) expected.push_back(k.RecordNo);
      // Read back from the file by an index opened afresh.
      r.ReopenIndexes();
      // The pointer from before the reopening must not be used any longer, so it is fetched again
      // for the searches and for keyOf.
      index = r.GetIndexFile(n);
      ASSERT_NE(index, nullptr);
      std::vector<int32_t> walked;
      int16_t res = r.FindFirstIndexInfo(n, key.data());
      for (; res == 0; res = r.FindNextIndexInfo(n, key.data())) walked.push_back(GetKeyRecordNo(key.data()));
      EXPECT_EQ(walked, expected);
      walked.clear();
      res = r.FindLastIndexInfo(n, key.data());
      for (; res == 0; res = r.FindPrevIndexInfo(n, key.data())) walked.push_back(GetKeyRecordNo(key.data()));
      std::reverse(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected);
      for (int32_t probe = 0; probe < 150; ++probe) {
        OneIntegerKey k = randomKey();
        // A table holds at most 710 records here, so numbers up to 1199 also probe behind the last
        // entry of an equal value.
        k.RecordNo = int32_t(Rng() % 1200);
        keyOf(k);
        const auto it = std::lower_bound(keys.begin(), keys.end(), k, model);
        const int16_t found = index->Suche_Index(key.data());
        if (it == keys.end()) {
          EXPECT_EQ(found, 1) << probe;
        } else {
          ASSERT_EQ(found, 0) << probe;
          EXPECT_EQ(GetKeyRecordNo(key.data()), it->RecordNo) << probe;
        }
      }
    }
  }
}

// --- Comparisons -----------------------------------------------------------------------------------

class Keys : public ::testing::Test {
protected:
  // Each test gets a fresh fixture and adds the relations it needs, so relation names have to
  // differ within one test but not between tests.
  TTableFixture F;
};

// Looks at nulls first through whole keys and then through CompareFields with hand-made bytes, at
// a level on either side of the change.
TEST_F(Keys, NullsSortFirstFromLevelFourAndDecideOnlyTiesBelow) {
  TTestRelation& r5 = F.AddRelation("N5", 5, {{"V", bctLongInt, 0, cdfMayBeNull}});
  TLongIndexVector iv{};
  // Column 1 with five bytes: four for the integer and one for the flag of a nullable column. The
  // rest of the vector stays zero.
  iv[0] = {1, 5, uint8_t(bctLongInt)};
  std::vector<uint8_t> nullRec = r5.NewRecord(), minus = r5.NewRecord();
  r5.SetInt32(nullRec, 1, true, 0);
  r5.SetInt32(minus, 1, false, -5);
  std::vector<uint8_t> kn(16), km(16);
  // The null gets the higher record number, 9 against 5, so it can come first only because it is
  // null and not through the tie rule.
  r5.CalcIndexInfo(nullRec, iv, kn.data(), 9);
  r5.CalcIndexInfo(minus, iv, km.data(), 5);
  bool unique = true;
  EXPECT_TRUE(r5.IndexLess(kn.data(), km.data(), unique, iv));
  EXPECT_TRUE(unique);

  // The comparison of two values with their flag bytes (value, flag).
  const uint8_t zeroNull[5] = {0, 0, 0, 0, 0}, zero[5] = {0, 0, 0, 0, 1}, minusFive[5] = {0xFB, 0xFF, 0xFF, 0xFF, 1},
                minusFiveNull[5] = {0xFB, 0xFF, 0xFF, 0xFF, 0};
  TTestRelation& r3 = F.AddRelation("N3", 3, {{"V", bctLongInt, 0, cdfMayBeNull}});
  // The bytes FB FF FF FF are -5 with the lowest byte first; the fifth byte is 1 for a value and 0
  // for a null.
  EXPECT_EQ(r5.CompareFields(zeroNull, minusFive, true, 5, 5, bctLongInt), -1);  // null first
  EXPECT_EQ(r3.CompareFields(zeroNull, minusFive, true, 5, 5, bctLongInt), 1);   // the value decides
  EXPECT_EQ(r3.CompareFields(zeroNull, zero, true, 5, 5, bctLongInt), -1);       // the flag breaks the tie
  // Both sides hold -5, so below level four the flags decide, and 1 is greater than 0.
  EXPECT_EQ(r3.CompareFields(minusFive, minusFiveNull, true, 5, 5, bctLongInt), 1);
  EXPECT_EQ(r5.CompareFields(zeroNull, minusFiveNull, true, 5, 5, bctLongInt), 0);  // two nulls are equal
}

TEST_F(Keys, EqualKeysOrderByRecordNumberAndClearTheUniqueFlag) {
  TTestRelation& r = F.AddRelation("T", 5, {{"A", bctLongInt}, {"B", bctString, 5}});
  // The integer takes four bytes here because its column is not nullable, and the text takes six,
  // a length byte and five characters. With the record number that makes 14 of the 16 bytes in the
  // buffers.
  TLongIndexVector iv{};
  iv[0] = {1, 4, uint8_t(bctLongInt)};
  iv[1] = {2 | IndexDescendingBit, 6, uint8_t(bctString)};
  std::vector<uint8_t> a = r.NewRecord(), b = r.NewRecord();
  r.SetInt32(a, 1, false, 3);
  r.SetAnsiString(a, 2, false, "x");
  r.SetInt32(b, 1, false, 3);
  r.SetAnsiString(b, 2, false, "y");
  std::vector<uint8_t> ka(16), kb(16);
  r.CalcIndexInfo(a, iv, ka.data(), 1);
  r.CalcIndexInfo(b, iv, kb.data(), 2);
  bool unique = true;
  EXPECT_TRUE(r.IndexLess(kb.data(), ka.data(), unique, iv));  // descending on B
  EXPECT_TRUE(unique);
  // The second key is remade from the first record, so the two now differ in the record number
  // alone.
  r.CalcIndexInfo(a, iv, kb.data(), 2);
  // IndexLess clears the flag when the columns are equal and otherwise leaves it as it was, so a
  // caller sets it to true once before a series of comparisons. The lower record number comes
  // first although the last item is descending.
  EXPECT_TRUE(r.IndexLess(ka.data(), kb.data(), unique, iv));
  EXPECT_FALSE(unique);
  EXPECT_FALSE(r.IndexLess(kb.data(), ka.data(), unique, iv));
  EXPECT_TRUE(r.IsSameIndexKey(ka.data(), kb.data(), iv));
  // The keys carry the numbers 1 and 2 and still count as the same; a record number of 0 is what
  // makes this check fail below.
  EXPECT_TRUE(r.IsSameIndexInfo(ka.data(), kb.data(), iv));
  SetKeyRecordNo(kb.data(), 0);
  EXPECT_FALSE(r.IsSameIndexInfo(ka.data(), kb.data(), iv));
}

TEST_F(Keys, ItemsThatCannotBeFilledAreZeroAndKeepTheirPlace) {
  // A link keyed by the linked record's position, whose table is not open,
  // before an ordinary column: the column still lands at its own offset.
  TTestRelation& pairs = F.AddRelation("P.rel", 5, {{"Left", bctLink, 0, 0, {}, "Nowhere"}, {"N", bctLongInt}});
  TLongIndexVector iv{};
  iv[0] = {1, 4, uint8_t(bctLinkPosition)};
  iv[1] = {2, 4, uint8_t(bctLongInt)};
  std::vector<uint8_t> rec = pairs.NewRecord();
  pairs.SetLink(rec, 1, false, 3);
  pairs.SetInt32(rec, 2, false, 0x01020304);
  // Filled with EE so that a byte CalcIndexInfo leaves untouched would show up in the comparison.
  std::vector<uint8_t> key(12, 0xEE);
  pairs.CalcIndexInfo(rec, iv, key.data(), 7);
  // The record number 7 comes first, then four zero bytes for the link, then 01020304 with its
  // lowest byte first.
  EXPECT_EQ(key, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}));

  // An expression that does not compile leaves its key zero.
  TLongIndexVector ev{};
  ev[0] = {IndexExpressionColumn, 21, uint8_t(bctString)};
  SetIndexVectorText(ev, "Upper(N)");
  // The test expects all 256 bytes behind the record number to be cleared, far more than the 21 of
  // the item, so the buffer has to offer that room.
  std::vector<uint8_t> ekey(4 + 256, 0xEE);
  pairs.CalcIndexInfo(rec, ev, ekey.data(), 2);
  EXPECT_EQ(std::vector<uint8_t>(ekey.begin() + 4, ekey.end()), std::vector<uint8_t>(256, 0));
}

TEST_F(Keys, AKeyIsSeenInItsRecordsBytesOnlyWhereCalcIndexInfoWouldMakeThemSo) {
  // A walk through an index accepts a record when the entry holds the
  // record's columns as they lie in it; whatever else is left to making the
  // key. So the check may answer true only for the very bytes CalcIndexInfo
  // gives, and answers false for any item it does not copy as it lies.
  TTestRelation& r5 = F.AddRelation(
      "K5", 5,
      {{"I", bctLongInt, 0, cdfMayBeNull}, {"S", bctSmallInt}, {"H", bctHugeInt, 0, cdfMayBeNull}, {"T", bctString, 8}});
  TTestRelation& r3 = F.AddRelation("K3", 3, {{"I", bctLongInt, 0, cdfMayBeNull}});
  // Takes the byte count from the column definition. The extra amount makes an item shorter or
  // longer than its column, and the bits carry the descending mark within the column number.
  const auto item = [](TTestRelation& r, uint16_t column, int16_t keyType, int32_t extra = 0, uint16_t bits = 0) {
    return TIndexVectorItem{uint16_t(column | bits), uint16_t(r.GetColumnDef(column)->Size + extra), uint8_t(keyType)};
  };
  struct Case {
    const char* What;
    TTestRelation* R;
    std::vector<TIndexVectorItem> Items;
    bool Null;
    std::size_t KeySize;  // 0: the items' size
    int32_t Changed;      // key byte changed after CalcIndexInfo made it (-1: none)
    int32_t AskedNo;      // record number asked about (0: the key's)
    bool Seen;
  };
  // The changed positions follow from the layout of a key over column I: bytes 0 to 3 are the
  // record number, 4 to 7 the value and 8 the flag. So 5 hits the value, 8 the flag, 1 the number,
  // and 20 the room behind the items of a 24-byte key.
  const std::vector<Case> cases{
      {"one integer", &r5, {item(r5, 1, bctLongInt)}, false, 0, -1, 0, true},
      {"a NULL keeps its flag byte", &r5, {item(r5, 1, bctLongInt)}, true, 0, -1, 0, true},
      {"three integers, one descending",
       &r5,
       {item(r5, 2, bctSmallInt), item(r5, 3, bctHugeInt, 0, IndexDescendingBit), item(r5, 1, bctLongInt)},
       false,
       0,
       -1,
       0,
       true},
      {"room behind the items stays clear", &r5, {item(r5, 1, bctLongInt)}, false, 24, -1, 0, true},
      {"a byte of the value differs", &r5, {item(r5, 1, bctLongInt)}, false, 0, 5, 0, false},
      {"the flag byte differs", &r5, {item(r5, 1, bctLongInt)}, false, 0, 8, 0, false},
      {"a byte behind the items is set", &r5, {item(r5, 1, bctLongInt)}, false, 24, 20, 0, false},
      {"another record's number", &r5, {item(r5, 1, bctLongInt)}, false, 0, -1, 8, false},
      {"the record number differs in the key", &r5, {item(r5, 1, bctLongInt)}, false, 0, 1, 0, false},
      {"a text is left to the comparison", &r5, {item(r5, 4, bctString)}, false, 0, -1, 0, false},
      {"an integer keyed as another type", &r5, {item(r5, 1, bctHugeInt)}, false, 0, -1, 0, false},
      {"an item shorter than its column", &r5, {item(r5, 3, bctHugeInt, -2)}, false, 0, -1, 0, false},
      {"a level below four", &r3, {item(r3, 1, bctLongInt)}, false, 0, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TTestRelation& r = *c.R;
    TLongIndexVector iv{};
    // Starts with the four bytes of the record number; a case with its own key size replaces the
    // sum.
    std::size_t size = 4;
    for (std::size_t n = 0; n < c.Items.size(); ++n) {
      iv[n] = c.Items[n];
      size += c.Items[n].ByteCount;
    }
    if (c.KeySize != 0) size = c.KeySize;
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetInt32(rec, 1, c.Null, -77001);
    // The relation at level three has a single column, so the other setters would have nothing to
    // write to.
    if (&r == &r5) {
      r.SetInt16(rec, 2, false, 513);
      r.SetInt64(rec, 3, false, int64_t(1) << 40 | 0x7F);
      r.SetAnsiString(rec, 4, false, "abc");
    }
    std::vector<uint8_t> key(size, 0);
    r.CalcIndexInfo(rec, iv, key.data(), 7);
    // The exclusive or flips one bit, so the byte is certain to change whatever it held.
    if (c.Changed >= 0) key[std::size_t(c.Changed)] ^= 0x10;
    EXPECT_EQ(r.KeyHoldsRecordBytes(rec, iv, key.data(), key.size(), c.AskedNo != 0 ? c.AskedNo : 7), c.Seen);
    if (c.Seen) {
      // What the check saw is what the key made anew is.
      std::vector<uint8_t> again(size, 0);
      r.CalcIndexInfo(rec, iv, again.data(), 7);
      EXPECT_EQ(again, key);
    }
  }
}

// At level three the items hold fewer characters than the columns. The text takes key bytes 4 to
// 9, the wide text 10 to 17 with a two-byte count before its three characters, and the float 18 to
// 25.
TEST_F(Keys, OldLevelKeysCutTextsToTheItem) {
  TTestRelation& r = F.AddRelation("Old", 3, {{"Name", bctString, 20}, {"W", bctWideString, 10}, {"F", bctFloat}});
  TLongIndexVector iv{};
  iv[0] = {1, 6, uint8_t(bctString)};      // Name:5
  iv[1] = {2, 8, uint8_t(bctWideString)};  // W:3
  iv[2] = {3, 8, uint8_t(bctFloat)};
  std::vector<uint8_t> rec = r.NewRecord();
  r.SetAnsiString(rec, 1, false, "Abcdefgh");
  r.SetWideString(rec, 2, false, u"uvwxyz");
  r.SetDouble(rec, 3, false, 1.25);
  std::vector<uint8_t> key(4 + 22, 0);
  r.CalcIndexInfo(rec, iv, key.data(), 1);
  // The length byte states the shortened length 5, not the 8 characters of the record. The literal
  // is split because A would be read as another hex digit.
  EXPECT_EQ(std::string(key.begin() + 4, key.begin() + 10), "\x05" "Abcde");
  EXPECT_EQ(key[10], 3);  // three wide characters
  EXPECT_EQ(key[12], 'u');
  double f = 0;
  std::memcpy(&f, key.data() + 18, 8);
  EXPECT_EQ(f, 1.25);
}

// The compiled plan is a second way to compare keys and has to agree with IndexLess in the result
// and in the unique flag, for any bytes and not just for those that a record would yield.
TEST_F(Keys, ACompiledVectorOrdersKeysAsTheGenericComparison) {
  // Key bytes from a small alphabet, so that items tie often and texts meet
  // folded letters, the sharp s, carets, and lengths beyond their item (as
  // keys read from a damaged file may have them).
  const uint8_t alphabet[] = {0, 1, 2, 'a', 'A', 'b', 's', 0xC4, 0xE4, 0xDF, '^', 0x7F, 0xFF, 5};
  struct Case {
    int16_t Level;
    std::vector<TColumn> Columns;
    std::string Definition;
  } cases[] = {
      {5,
       {{"Name", bctString, 12, cdfMayBeNull}, {"Score", bctSmallInt, 0, cdfMayBeNull}, {"Stamp", bctTimeStamp},
        {"Big", bctHugeInt, 0, cdfMayBeNull}, {"Amount", bctFloat}, {"Day", bctDate}, {"Yes", bctBoolean},
        {"W", bctWideString, 4}, {"At", bctTime, 0, cdfMayBeNull}, {"Id", bctGuid}, {"N", bctLongInt}},
       "Name:3, -Score, Stamp, -Big, Amount, Day, -Yes, W, -At, Id, N"},
      {5, {{"Name", bctString, 300}, {"N", bctLongInt}}, "-Name:2, N"},
      // Texts long enough to be compared eight bytes at a time.
      {5, {{"Name", bctString, 40, cdfMayBeNull}, {"N", bctLongInt}}, "Name, -N"},
      {3,
       {{"Name", bctString, 10, cdfMayBeNull}, {"Score", bctSmallInt, 0, cdfMayBeNull}, {"Amount", bctFloat},
        {"N", bctLongInt, 0, cdfMayBeNull}},
       "Name, -Score, Amount, -N"},
      {1, {{"Name", bctString, 6}, {"Amount", bctFloat}, {"Score", bctSmallInt}}, "Name, -Amount, Score"},
  };
  std::mt19937 rng(99);
  // Numbers the relations, since all definitions share one fixture.
  int32_t relationNo = 0;
  for (const Case& c : cases) {
    TTestRelation& r = F.AddRelation("Plan" + std::to_string(++relationNo), c.Level, c.Columns);
    TLongIndexVector iv{};
    ASSERT_EQ(F.Services->GetCoder()->TranslateIndexExpression2(c.Definition, r.GetRltnIdx(), iv), 0)
        << c.Definition;
    TBmxKeyPlan plan;
    // The plan is made from the vector once and then used for all the rounds of this definition.
    ASSERT_TRUE(r.CompileKeyPlan(iv, plan)) << c.Definition;
    const std::size_t size = std::size_t(CalcIndSize(iv));
    for (int32_t round = 0; round < 4000; ++round) {
      // Both keys are filled over their full size, so record numbers and length bytes are random
      // too.
      std::vector<uint8_t> a(size), b(size);
      for (std::size_t i = 0; i < size; ++i) {
        a[i] = alphabet[rng() % std::size(alphabet)];
        // Mostly the same bytes: the later items decide.
        b[i] = rng() % 4 == 0 ? alphabet[rng() % std::size(alphabet)] : a[i];
      }
      // The second pass compares the swapped keys, which catches a plan that is right in one
      // direction only.
      for (int pass = 0; pass < 2; ++pass) {
        // Both flags start true in each pass, because a flag cleared earlier would hide a later
        // disagreement.
        bool uniqueGeneric = true, uniquePlan = true;
        const bool generic = r.IndexLess(a.data(), b.data(), uniqueGeneric, iv);
        ASSERT_EQ(plan.Less(a.data(), b.data(), uniquePlan), generic) << c.Definition << " round " << round;
        ASSERT_EQ(uniquePlan, uniqueGeneric) << c.Definition << " round " << round;
        std::swap(a, b);
      }
    }
  }
}

// Texts that part at one character, where the collation folds small
// letters to capitals: the signs between the two alphabets and next to
// them sort by the capital, the caret as a space, the delete character
// after everything. Equal texts leave the order to the record numbers.
TEST_F(Keys, TextKeysPartingAtOneCharacterOrderByTheCollation) {
  // Runs chosen pairs through both the compiled plan and IndexLess, so that an agreement on a
  // wrong order would be noticed as well.
  TTestRelation& r = F.AddRelation("Texts", 5, {{"Name", bctString, 12, cdfMayBeNull}});
  TLongIndexVector iv{};
  ASSERT_EQ(F.Services->GetCoder()->TranslateIndexExpression2("Name", r.GetRltnIdx(), iv), 0);
  TBmxKeyPlan plan;
  ASSERT_TRUE(r.CompileKeyPlan(iv, plan));
  // In plain ASCII z (7A) lies behind the bracket (5B), but the capital Z (5A) lies before it.
  // That is why "[x" is expected after "zx", which a comparison of the raw bytes would deny.
  struct Pair {
    std::string A, B;
    int Order;  // of A against B: -1, 0 or 1
  } pairs[] = {
      {"Zeta", "apple", 1},   {"zeta", "Apple", 1},   {"abc", "ABD", -1},      {"abc", "ABC", 0},
      {"[x", "zx", 1},        {"Zx", "[x", -1},       {"_a", "aa", 1},         {"`", "A", 1},
      {"@", "a", -1},         {"{", "Z", 1},          {"aZ", "az", 0},         {"^b", " a", 1},
      {"^", "!", -1},         {"x^", "x!", -1},       {"\x7f", "~", 1},        {"a\x7f", "az", 1},
      {"ab", "abc", -1},      {"0", "a", -1},         {"abcdefghijk", "abcdefghijK", 0},
      {"Stra\xdf" "e", "Strasse", 0},              {"b", "\xe4", 1},
  };
  int32_t recordNo = 0;
  for (const Pair& p : pairs) {
    std::vector<uint8_t> a(std::size_t(CalcIndSize(iv)), 0), b(a.size(), 0);
    std::vector<uint8_t> record = r.NewRecord();
    r.SetAnsiString(record, 1, false, p.A);
    // The running number gives A the lower record number of each pair, which settles the pairs
    // whose texts are equal.
    r.CalcIndexInfo(record, iv, a.data(), ++recordNo);
    r.SetAnsiString(record, 1, false, p.B);
    r.CalcIndexInfo(record, iv, b.data(), ++recordNo);
    for (int pass = 0; pass < 2; ++pass) {
      // The record number of A is the lower one.
      const int order = pass == 0 ? p.Order : -p.Order;
      // For "abc" and "ABC" the order is 0, so the first pass expects true through the lower
      // record number and the swapped pass false. For "Zeta" and "apple" it is 1, giving false and
      // then true.
      const bool expected = order < 0 || (order == 0 && pass == 0);
      bool unique = true, uniqueGeneric = true;
      EXPECT_EQ(plan.Less(a.data(), b.data(), unique), expected) << p.A << " / " << p.B << " pass " << pass;
      EXPECT_EQ(unique, order != 0) << p.A << " / " << p.B;
      EXPECT_EQ(r.IndexLess(a.data(), b.data(), uniqueGeneric, iv), expected) << p.A << " / " << p.B;
      std::swap(a, b);
    }
  }
}

TEST_F(Keys, LevelOneRealsCompareInTheirSixByteForm) {
  TTestRelation& r = F.AddRelation("One", 1, {{"F", bctFloat}});
  // Confirms that the column takes six bytes at this level, which makes the key below ten bytes
  // long with its record number.
  ASSERT_EQ(r.GetFieldSize(1), 6);
  for (double x : {3.5, -1.0, 1e10, 0.0, 2.25}) {
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetDouble(rec, 1, false, x);
    r.Add(rec);
  }
  const int16_t indexNo = r.AddIndex("ByF", "F", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  std::vector<int32_t> order;
  std::vector<uint8_t> key(10, 0);
  for (int16_t res = r.FindFirstIndexInfo(uint8_t(indexNo), key.data()); res == 0;
       res = r.FindNextIndexInfo(uint8_t(indexNo), key.data()))
    order.push_back(GetKeyRecordNo(key.data()));
  // Sorted, the values are -1, 0, 2.25, 3.5 and 1e10, which were added as records 2, 4, 5, 1 and
  // 3.
  EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 5, 1, 3}));
}

// --- Keys from texts and values -------------------------------------------------------------------------

class SearchKeys : public ::testing::Test {
protected:
  // Builds two indexes over the still empty relation. They agree in Name and differ in the
  // direction of Age, so the same search text can be tried against both directions.
  SearchKeys()
      : R(F.AddRelation("People", 5, {{"Name", bctString, 20, cdfMayBeNull},
                                      {"Age", bctSmallInt, 0, cdfMayBeNull},
                                      {"City", bctString, 10, cdfMayBeNull},
                                      {"Ok", bctBoolean, 0, cdfMayBeNull}})) {
    Ascending = uint8_t(R.AddIndex("Asc", "Name, Age, City", false, 0, nullptr));
    Descending = uint8_t(R.AddIndex("Desc", "Name, -Age, Ok", false, 0, nullptr));
  }

  // The value of a column as the key holds it.
  std::string KeyText(uint8_t indexNo, const std::vector<uint8_t>& key, int32_t column) {
    // The column is the number in the relation and not the place in the index: Ok is asked for as
    // 4 although it is the third item of its index.
    TBmxVariant v;
    if (!R.GetBmxVariantFromIndex(key.data(), indexNo, IndexZgr, column, v)) return "<none>";
    if (BmxVariantIsNull(v)) return "<null>";
    return BmxVariantGetAsString(v);
  }

  TTableFixture F;
  TTestRelation& R;
  uint8_t Ascending = 0;
  uint8_t Descending = 0;
};

// A search text may leave parts empty, and the record number passed with it says which end is
// wanted: the highest one fills them for an upper bound, 1 for a lower bound.
TEST_F(SearchKeys, EmptyPartsTakeTheExtremeOfTheirDirection) {
  std::vector<uint8_t> key(std::size_t(R.GetIndexFile(Ascending)->GetStoredKeySize()), 0);
  ASSERT_EQ(R.StringToIndex(Ascending, u"Smith,,", key.data(), u',', 2147483647), 0);
  EXPECT_EQ(KeyText(Ascending, key, 1), "Smith");
  EXPECT_EQ(KeyText(Ascending, key, 2), "32767");
  // The column holds ten characters, and the delete character sorts after all others, so ten of
  // them form the highest text.
  EXPECT_EQ(KeyText(Ascending, key, 3), std::string(10, '\x7F'));
  EXPECT_EQ(GetKeyRecordNo(key.data()), 2147483647);
  ASSERT_EQ(R.StringToIndex(Ascending, u"Smith,,", key.data(), u',', 1), 0);
  // The lower bound of an ascending number is its smallest value here, not null.
  EXPECT_EQ(KeyText(Ascending, key, 2), "-32768");
  EXPECT_EQ(KeyText(Ascending, key, 3), "");
  // Missing parts count as empty ones.
  ASSERT_EQ(R.StringToIndex(Ascending, u"Smith", key.data(), u',', 2147483647), 0);
  EXPECT_EQ(KeyText(Ascending, key, 2), "32767");

  std::vector<uint8_t> desc(std::size_t(R.GetIndexFile(Descending)->GetStoredKeySize()), 0);
  ASSERT_EQ(R.StringToIndex(Descending, u"Smith,,", desc.data(), u',', 1), 0);
  EXPECT_EQ(KeyText(Descending, desc, 2), "32767");  // descending: the highest for the lower bound
  // Ok is ascending, so its lower bound is the null, which sorts before both Boolean values.
  EXPECT_EQ(KeyText(Descending, desc, 4), "<null>");
  ASSERT_EQ(R.StringToIndex(Descending, u"Smith,,", desc.data(), u',', 2147483647), 0);
  EXPECT_EQ(KeyText(Descending, desc, 4), "1");  // the highest Boolean reads as true
}

TEST_F(SearchKeys, PartsInParenthesesMayHoldTheSeparator) {
  std::vector<uint8_t> key(std::size_t(R.GetIndexFile(Ascending)->GetStoredKeySize()), 0);
  // The parentheses are taken off and keep the comma inside the name, while blanks around the
  // other parts are dropped.
  ASSERT_EQ(R.StringToIndex(Ascending, u"(Miller, Jr.), 30 ,  Bonn  ", key.data(), u',', 0), 0);
  EXPECT_EQ(KeyText(Ascending, key, 1), "Miller, Jr.");
  EXPECT_EQ(KeyText(Ascending, key, 2), "30");
  EXPECT_EQ(KeyText(Ascending, key, 3), "Bonn");
  // The second part belongs to Age and is no number, so the text is refused with an error code.
  // The next call names an index that does not exist and gets a different one.
  EXPECT_EQ(R.StringToIndex(Ascending, u"Miller, old", key.data(), u',', 0), -55);
  EXPECT_EQ(R.StringToIndex(7, u"x", key.data(), u',', 0), -28);
  std::vector<uint8_t> range(key.size());
  // With NummerZgr the text is read as a record number and not as index parts, so trailing letters
  // make it fail.
  EXPECT_EQ(R.CalcRangeInfo(NummerZgr, Ascending, u"12x", range.data(), u',', true), 46);
  EXPECT_EQ(R.CalcRangeInfo(NummerZgr, Ascending, u"12", range.data(), u',', true), 0);
  EXPECT_EQ(GetKeyRecordNo(range.data()), 12);
}

TEST_F(SearchKeys, ValuesCompletionsAndTheWayBackIntoARecord) {
  TBmxVariant values[2];
  BmxVariantSetStringValue(values[0], u"Baker");
  BmxVariantSetInt64Value(values[1], 41);
  const std::size_t size = std::size_t(R.GetIndexFile(Ascending)->GetStoredKeySize());
  std::vector<uint8_t> key(size, 0);
  // The 1 is the last position in the array and not the number of values: 41 from values[1] has to
  // arrive in the key.
  ASSERT_EQ(R.VariantsToIndex(Ascending, values, 1, 5, key.data()), 0);
  EXPECT_EQ(KeyText(Ascending, key, 2), "41");
  EXPECT_EQ(R.VariantsToIndex(9, values, 1, 5, key.data()), -6);

  // The last argument is the number of leading items to keep. Name stays as it is and the items
  // behind it are overwritten in place.
  R.CompleteIndexInfo(key.data(), Ascending, true, 1);  // everything after Name: highest
  EXPECT_EQ(KeyText(Ascending, key, 1), "Baker");
  EXPECT_EQ(KeyText(Ascending, key, 2), "32767");
  R.CompleteIndexInfo(key.data(), Ascending, false, 1);
  // The lowest completion is null here, whereas an empty part in StringToIndex gave -32768 for the
  // same column.
  EXPECT_EQ(KeyText(Ascending, key, 2), "<null>");  // null sorts first

  std::vector<uint8_t> rec = R.NewRecord();
  // The completions have overwritten Age, so the key is made anew before it is written back into a
  // record.
  ASSERT_EQ(R.VariantsToIndex(Ascending, values, 1, 5, key.data()), 0);
  R.WriteIndexInfo(Ascending, key.data(), rec);
  std::string name;
  R.GetAnsiString(rec, 1, name);
  EXPECT_EQ(name, "Baker");
  int16_t age = 0;
  EXPECT_TRUE(R.GetInt16(rec, 2, age));
  EXPECT_EQ(age, 41);
}

// Covers finding a record by its key, the text of a key, and the test of a key against a lower
// bound.
TEST_F(SearchKeys, LocatingRecordsAndTheirKeyTexts) {
  for (const char* name : {"Miller", " Adams", "Clark"}) {
    std::vector<uint8_t> rec = R.NewRecord();
    R.SetAnsiString(rec, 1, false, name);
    R.SetInt16(rec, 2, false, 30);
    R.SetAnsiString(rec, 3, false, "Bonn");
    R.AppendRecord(rec, nullptr);
  }
  // Records counts from 0 and record numbers from 1, so the third element must be found as record
  // 3.
  EXPECT_EQ(R.LocateRecord(R.Records[2], Ascending), 3);
  std::vector<uint8_t> missing = R.Records[2];
  // A record that differs in one indexed column has no entry, and the result is 0, which is no
  // record number.
  R.SetInt16(missing, 2, false, 31);
  EXPECT_EQ(R.LocateRecord(missing, Ascending), 0);
  std::u16string text;
  R.IndString(R.Records[1], Ascending, text);
  // The leading blank of the stored name does not appear in the text.
  EXPECT_EQ(text, u"Adams, 30, Bonn");

  const std::vector<uint8_t> lower = [&] {
    std::vector<uint8_t> k(std::size_t(R.GetIndexFile(Ascending)->GetStoredKeySize()));
    // The missing Age and City are filled with their lowest values, so the bound lies before all
    // names that start at B.
    R.StringToIndex(Ascending, u"B", k.data(), u',', 1);
    return k;
  }();
  std::vector<uint8_t> key(lower.size());
  R.CalcIndexInfo(R.Records[0], R.GetIndexFile(Ascending)->GetIV(), key.data(), 1);
  // Miller lies above the bound and gives 0, and no upper bound is passed. The name with the
  // leading blank lies below it and gives 1.
  EXPECT_EQ(R.TestFilterRange(Ascending, lower.data(), key.data(), nullptr), 0);
  R.CalcIndexInfo(R.Records[1], R.GetIndexFile(Ascending)->GetIV(), key.data(), 2);
  EXPECT_EQ(R.TestFilterRange(Ascending, lower.data(), key.data(), nullptr), 1);
}

TEST_F(SearchKeys, BookmarksSortAndTakeNewRecordsInIndexOrder) {
  for (const char* name : {"Miller", "Adams", "Clark", "Adams"}) {
    std::vector<uint8_t> rec = R.NewRecord();
    R.SetAnsiString(rec, 1, false, name);
    R.Add(rec);
  }
  TBmxBookmarkList list(8);
  for (int32_t r : {1, 2, 3}) list.Append(r);
  // Downwards by name the three records are Miller, Clark and Adams, hence 1, 3, 2.
  ASSERT_EQ(R.SortBookmarks("-Name", list), 0);
  std::vector<int32_t> sorted(std::size_t(list.GetCount()));
  list.WriteTo(sorted.data());
  EXPECT_EQ(sorted, (std::vector<int32_t>{1, 3, 2}));
  // The sort must have given back the read locks it took.
  EXPECT_EQ(R.ReadLocks, 0);

  TBmxBookmarkList ordered(8);
  // The list stays in index order from one insert to the next: 3, then 2 3, then 2 3 1. Record 4
  // has the same name as record 2 and goes behind it, giving 2 4 3 1.
  EXPECT_EQ(R.InsertRecordIntoBookmarks(3, ordered, Ascending), 0);  // into an empty list
  EXPECT_EQ(R.InsertRecordIntoBookmarks(2, ordered, Ascending), 0);
  EXPECT_EQ(R.InsertRecordIntoBookmarks(1, ordered, Ascending), 0);
  EXPECT_EQ(R.InsertRecordIntoBookmarks(4, ordered, Ascending), 0);  // equal to record 2's key
  std::vector<int32_t> order(std::size_t(ordered.GetCount()));
  ordered.WriteTo(order.data());
  EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 3, 1}));
}

TEST(KeyHelpers, FullTextAndDataFileKeyComparisons) {
  // Lays out a full text key by hand: a two-byte count of characters, the characters in two bytes
  // each, and a four-byte number at the end.
  auto ftKey = [](std::u16string_view text, int32_t n) {
    std::vector<uint8_t> k(2 + 2 * text.size() + 4);
    const uint16_t count = uint16_t(text.size());
    std::memcpy(k.data(), &count, 2);
    std::memcpy(k.data() + 2, text.data(), 2 * text.size());
    std::memcpy(k.data() + 2 + 2 * text.size(), &n, 4);
    return k;
  };
  const auto a = ftKey(u"Word", 3), b = ftKey(u"word", 5), c = ftKey(u"Wordy", 1);
  EXPECT_EQ(TBmxRelation::CompareFTKeys(a.data(), 0, b.data(), 0), -1);
  EXPECT_EQ(TBmxRelation::CompareFTKeys(b.data(), 0, a.data(), 0), 1);
  // The longer word comes later although its number 1 is the lower one, so the text outranks the
  // number.
  EXPECT_EQ(TBmxRelation::CompareFTKeys(a.data(), 0, c.data(), 0), -1);
  EXPECT_EQ(TBmxRelation::CompareFTKeys(a.data(), 0, a.data(), 0), 0);
  // The first numbers are equal and the second ones decide. They have to be compared with their
  // sign, as -4 read without it would be greater than 7.
  const int32_t x[2] = {0, -4}, y[2] = {0, 7};
  EXPECT_EQ(TBmxRelation::DataFileOnCompareKeys(reinterpret_cast<const uint8_t*>(x), 4,
                                                reinterpret_cast<const uint8_t*>(y), 4),
            -1);
}

// --- Definition texts ----------------------------------------------------------------------------------

TEST_F(Keys, DefinitionTextsReadBackAsTheSameVector) {
  TTestRelation& r = F.AddRelation("Defs", 5, {{"Name", bctString, 30},
                                               {"Age", bctSmallInt},
                                               {"Notes", bctString, 2000},
                                               {"W", bctWideString, 40},
                                               {"Odd Name", bctLongInt}});
  // Plain writes bare column names and otherwise ${Name}; Numbers puts column numbers in their
  // place. Size mode 1 adds a size where it differs from the column's, mode 2 also where it is the
  // same.
  struct Case {
    std::string Definition;  // as the compiler reads it
    bool Plain, Numbers;
    int16_t SizeMode;
    std::string Text;
  } cases[] = {
      {"-Name:20, Age", true, false, 1, "-Name:20, Age"},
      {"Name, Age", false, false, 1, "${Name}, ${Age}"},
      {"Name, Age", false, false, 2, "${Name}:30, ${Age}:2"},
      {"Notes:1500", true, false, 1, "Notes:1500"},  // the whole size
      {"W:12, Age", true, false, 1, "W:12, Age"},
      {"-Age, Name", false, true, 0, "-$2, $1"},
      {"Age, Name", true, true, 0, "2, 1"},
      {"${Odd Name}", false, false, 0, "${Odd Name}"},
      {"(Upper(Name)):20", false, false, 1, "(Upper(Name)):20"},
  };
  for (const Case& c : cases) {
    TLongIndexVector iv{};
    ASSERT_EQ(F.Services->GetCoder()->TranslateIndexExpression2(c.Definition, r.GetRltnIdx(), iv), 0)
        << c.Definition;
    const std::string text = r.CalcIndexDefinition(iv, c.Plain, c.Numbers, c.SizeMode);
    EXPECT_EQ(text, c.Text);
    TLongIndexVector back{};
    // The text may look different from the definition it came from, but it has to translate into
    // the very same vector, and that is what makes it fit to be stored or shown in its place.
    ASSERT_EQ(F.Services->GetCoder()->TranslateIndexExpression2(text, r.GetRltnIdx(), back), 0) << text;
    EXPECT_EQ(back, iv) << text;
  }
  TLongIndexVector unknown{};
  // The relation has five columns, so column 9 has no name to write and a question mark takes its
  // place.
  unknown[0] = {9, 4, uint8_t(bctLongInt)};
  EXPECT_EQ(r.CalcIndexDefinition(unknown, true, false, 0), "?");
}

}  // namespace
}  // namespace brenmox
