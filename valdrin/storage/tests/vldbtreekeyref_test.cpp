// Key layouts and comparisons of table-index and page-index keys.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"

namespace valdrin {
namespace {

using testing::MemoryRecordSource;
using testing::RecordID;

// Checks how keys are made from records and put in order, first on a two-column index with a cut
// text, then on parts set by hand, bare record references and page-number keys. A short key may
// hold only the beginning of a text, while a full key holds the whole value; when short keys tie
// on a cut text, the comparison can fetch the records from the source by identifier. The fixture
// stores records, makes keys from them and compares these through KeyRef, whose settings the tests
// change between calls. Failing calls are reduced to their native error code, with 0 when nothing
// was raised.
int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// A table of an integer "N" and a text "S" of 99 characters (100 bytes in
// a memory record), indexed on (N, S) with S cut to 20 bytes.
class RecordKeyRefTest : public ::testing::Test {
protected:
  // Assign works from finished definitions, so it comes after RecalcFieldOffsets and both columns.
  // The limit of 20 does not shorten N, whose value takes 4 bytes. The reference size of 6 is a
  // page number of 4 bytes and a slot of 2.
  void SetUp() override {
    TVldFieldDefs& defs = *Source.FieldDefs;
    TVldFieldDef* n = defs.AddCreated();
    n->Name = "N";
    n->SetFieldDefDataType(bftSignedInt32, 0);
    TVldFieldDef* s = defs.AddCreated();
    s->Name = "S";
    s->SetFieldDefDataType(bftVarchar, 99);
    defs.RecalcFieldOffsets();
    AddColumn("N", false, false, 20);
    AddColumn("S", false, false, 20);
    KeyRef.Assign(Index, &Source);
    KeyRef.ReferenceSize = 6;
  }

  void AddColumn(const char* name, bool descending, bool caseInsensitive, int32_t maxIndexed) {
    TVldIndexColumn& column = *Index.Columns.emplace_back(std::make_unique<TVldIndexColumn>());
    column.FieldName = name;
    column.Descending = descending;
    column.CaseInsensitive = caseInsensitive;
    column.MaxIndexedSize = maxIndexed;
  }

  // Stores a record under (1, item) and returns its buffer.
  const uint8_t* Record(uint16_t item, std::optional<int32_t> n, std::optional<std::string> s) {
    const TVldFieldDefs& defs = *Source.FieldDefs;
    // The record starts as zeros, so a text shorter than its field ends at a zero byte. The copy
    // takes the whole string, so callers must keep texts within 99 bytes.
    std::vector<uint8_t> record(static_cast<size_t>(defs.GetMemoryRecordBufferSize()));
    if (n) {
      StoreInt32LE(record.data() + defs.GetFieldDef(0)->MemoryOffset, *n);
    } else {
      SetNullFlag(true, 0, record.data());
    }
    if (s) {
      std::memcpy(record.data() + defs.GetFieldDef(1)->MemoryOffset, s->data(), s->size());
    } else {
      SetNullFlag(true, 1, record.data());
    }
    // The source owns the buffer that is handed back. Storing the same item again replaces it, so
    // a pointer from an earlier call for that item must not be used afterwards.
    auto& stored = Source.Records[{1, item}];
    stored = std::move(record);
    return stored.data();
  }

  // KeyRef remembers the record given here as the search record, and a later comparison without a
  // left identifier takes the full left value from it. A test that compares this way has to make
  // the search key last and keep its record stored.
  std::vector<uint8_t> ShortKey(const uint8_t* record) {
    std::vector<uint8_t> key(static_cast<size_t>(KeyRef.ShortKeySize));
    KeyRef.MakeShortKeyFromRecordBuffer(record, key.data());
    return key;
  }

  MemoryRecordSource Source;
  TVldIndexDef Index;
  TVldRecordKeyRef KeyRef;
};

TEST_F(RecordKeyRefTest, CutTextPartMakesShortKeyOfPrefixAndTwoZeroBytes) {
  EXPECT_EQ(KeyRef.GetPartCount(), 2);
  // Each part begins with a null flag byte. N takes 1 + 4 = 5 bytes and the cut S takes 1 + 20 + 2
  // = 23, so a short key has 28. A full key keeps all 100 bytes of S: 5 + 1 + 100 = 106.
  EXPECT_EQ(KeyRef.ShortKeySize, 5 + 23);
  EXPECT_EQ(KeyRef.FullKeySize, 5 + 101);
  const TVldBTreeKeyPart& s = KeyRef.Parts[1];
  EXPECT_EQ(s.ShortOffset, 5);
  EXPECT_EQ(s.FullOffset, 5);
  EXPECT_EQ(s.ShortTail, 2);
  EXPECT_EQ(s.FieldNo, 1);
  EXPECT_EQ(KeyRef.CompareCount, 2);

  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  const std::vector<uint8_t> key = ShortKey(Record(1, 7, text));
  // Byte 0 is the flag of N and bytes 1 to 4 its value. Byte 5 is the flag of S, bytes 6 to 25
  // hold the letters a to t, and bytes 26 and 27 are the zero tail.
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(LoadInt32LE(&key[1]), 7);
  EXPECT_EQ(key[5], 0);
  EXPECT_EQ(std::string(key.begin() + 6, key.begin() + 26), text.substr(0, 20));
  EXPECT_EQ(key[26], 0);
  EXPECT_EQ(key[27], 0);

  std::vector<uint8_t> full(static_cast<size_t>(KeyRef.FullKeySize));
  KeyRef.MakeFullKeyFromRecordBuffer(Source.Records[{1, 1}].data(), full.data());
  // S starts at the same offset in the full key, but all 26 letters are there, read up to the zero
  // after them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&full[6])), text);
}

TEST_F(RecordKeyRefTest, KeysEqualOnTheirPrefixAreToldApartByTheRecords) {
  // The full stop is the twentieth byte, so the A and the B stand at byte 21, just past what the
  // short key holds.
  const uint8_t* a = Record(1, 5, "same twenty letters.A");
  const uint8_t* b = Record(2, 5, "same twenty letters.B");
  const std::vector<uint8_t> keyB = ShortKey(b);
  const std::vector<uint8_t> keyA = ShortKey(a);  // the search key, made last
  // With the third argument false a tie on the prefix is left as a tie, and the source is not
  // asked.
  EXPECT_EQ(KeyRef.CompareShortKeys(keyA.data(), keyB.data(), false, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Source.Reads, 0);

  const std::vector<uint8_t> idA = RecordID(1, 1), idB = RecordID(1, 2);
  // From the search record's buffer, and from both records read anew.
  EXPECT_EQ(KeyRef.CompareShortKeys(keyA.data(), keyB.data(), true, 0, nullptr, idB.data()), -1);
  // keyB was not the key made last, so its record has to be named by identifier. Swapping the
  // sides turns -1 into 1.
  EXPECT_EQ(KeyRef.CompareShortKeys(keyB.data(), keyA.data(), true, 0, idB.data(), idA.data()), 1);
  EXPECT_GT(Source.Reads, 0);

  // A value that ends inside the prefix is whole: no record is read.
  const uint8_t* shortValue = Record(3, 5, "short");
  const std::vector<uint8_t> keyS = ShortKey(shortValue);
  const int reads = Source.Reads;
  EXPECT_EQ(KeyRef.CompareShortKeys(keyS.data(), keyS.data(), true, 0, nullptr, RecordID(1, 3).data()), 0);
  EXPECT_EQ(Source.Reads, reads);
}

TEST_F(RecordKeyRefTest, PartialCompareMatchesEveryValueThatStartsWithTheSearchText) {
  const std::vector<uint8_t> stored = ShortKey(Record(1, 5, "abcdef"));
  const std::vector<uint8_t> other = ShortKey(Record(2, 5, "abd"));
  const uint8_t* search = Record(3, 5, "abc");
  const std::vector<uint8_t> key = ShortKey(search);
  // The search record sets the lengths: -1 leaves N compared whole, and 3 limits S to the bytes of
  // "abc". So "abcdef" matches with 0, while "abd" differs at its third byte and the search sorts
  // before it.
  KeyRef.SetPartialCompare(search, true);
  EXPECT_EQ(KeyRef.PartialLengths, (std::vector<int32_t>{-1, 3}));
  EXPECT_EQ(KeyRef.CompareShortKeys(key.data(), stored.data(), true, 0, nullptr, RecordID(1, 1).data()), 0);
  EXPECT_EQ(KeyRef.CompareShortKeys(key.data(), other.data(), true, 0, nullptr, RecordID(1, 2).data()), -1);
  // With partial comparison off, "abc" is a value of its own that ends sooner than "abcdef" and
  // sorts before it.
  KeyRef.SetPartialCompare(search, false);
  EXPECT_EQ(KeyRef.CompareShortKeys(key.data(), stored.data(), true, 0, nullptr, RecordID(1, 1).data()), -1);
}

TEST_F(RecordKeyRefTest, NullsSortFirstAscendingLastDescendingAndEqualEachOther) {
  struct Case {
    bool Descending;
    std::optional<int32_t> Left, Right;
    int Expected;
  };
  const Case cases[] = {
      {false, std::nullopt, 3, -1}, {false, 3, std::nullopt, 1}, {false, std::nullopt, std::nullopt, 0},
      {true, std::nullopt, 3, 1},   {true, 3, std::nullopt, -1}, {true, std::nullopt, std::nullopt, 0},
      {false, -4, 3, -1},           {true, -4, 3, 1},
  };
  for (const Case& c : cases) {
    // The direction is set on the part itself, with no new Assign. Both records carry the same
    // text, so N alone decides.
    KeyRef.Parts[0].Descending = c.Descending;
    const std::vector<uint8_t> left = ShortKey(Record(1, c.Left, "x"));
    const std::vector<uint8_t> right = ShortKey(Record(2, c.Right, "x"));
    EXPECT_EQ(KeyRef.CompareShortKeys(left.data(), right.data(), false, 0, nullptr, nullptr), c.Expected)
        << c.Descending << " " << c.Left.value_or(-99) << " " << c.Right.value_or(-99);
    // The full keys come from the same two stored records and must agree with the short ones,
    // nulls and direction included.
    std::vector<uint8_t> fullLeft(static_cast<size_t>(KeyRef.FullKeySize)), fullRight(fullLeft.size());
    KeyRef.MakeFullKeyFromRecordBuffer(Source.Records[{1, 1}].data(), fullLeft.data());
    KeyRef.MakeFullKeyFromRecordBuffer(Source.Records[{1, 2}].data(), fullRight.data());
    EXPECT_EQ(KeyRef.CompareFullKeys(fullLeft.data(), fullRight.data()), c.Expected);
  }
}

TEST_F(RecordKeyRefTest, CaseInsensitivePartIgnoresCase) {
  KeyRef.Parts[1].CaseInsensitive = true;
  const std::vector<uint8_t> upper = ShortKey(Record(1, 1, "ABC"));
  const std::vector<uint8_t> lower = ShortKey(Record(2, 1, "abc"));
  EXPECT_EQ(KeyRef.CompareShortKeys(upper.data(), lower.data(), false, 0, nullptr, nullptr), 0);
  // The keys are not made again, so the difference found now shows that they keep the letters as
  // stored and that case is dropped only while comparing.
  KeyRef.Parts[1].CaseInsensitive = false;
  EXPECT_NE(KeyRef.CompareShortKeys(upper.data(), lower.data(), false, 0, nullptr, nullptr), 0);
}

TEST_F(RecordKeyRefTest, UnreadableRecordRaises20170) {
  // Nothing is stored under (9, 9), so the failed read has to surface as an exception and not as a
  // key that was never filled.
  std::vector<uint8_t> key(static_cast<size_t>(KeyRef.FullKeySize));
  EXPECT_EQ(NativeError([&] { KeyRef.RetrieveFullKeyByRecordID(RecordID(9, 9).data(), key.data(), 0); }), 20170);
}

// Keys of numbers, dates and flags are ordered without the generic value
// comparison; the order must stay the one that comparison defines, nulls,
// NaNs, negative zeros and the ends of each range included.
TEST(RecordKeyRefFixedParts, OrderEqualsTheGenericValueOrderForEveryFixedSizeType) {
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // The day number comes first, so it decides before the milliseconds do.
  auto dateTime = [](int32_t days, int32_t ms) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &days, 4);
    std::memcpy(b.data() + 4, &ms, 4);
    return b;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    TVldBaseFieldType Type;
    std::vector<std::vector<uint8_t>> Values;
  };
  // The values sit where a shortcut would go wrong. 255 and 256 are FF 00 and 00 01 in
  // little-endian bytes, so ordering by bytes would swap them; 0x7FFFFFFF and 0x80000000 would
  // swap if read as signed; 1 << 32 has a lower half of zero. 1e-40f lies below the smallest
  // normal float.
  const Case cases[] = {
      {bftSignedInt8, {bytes(int8_t{-128}), bytes(int8_t{-1}), bytes(int8_t{0}), bytes(int8_t{127})}},
      {bftUnsignedInt8, {bytes(uint8_t{0}), bytes(uint8_t{1}), bytes(uint8_t{255})}},
      {bftSignedInt16, {bytes(int16_t{-32768}), bytes(int16_t{-2}), bytes(int16_t{256}), bytes(int16_t{32767})}},
      {bftUnsignedInt16, {bytes(uint16_t{0}), bytes(uint16_t{255}), bytes(uint16_t{256}), bytes(uint16_t{65535})}},
      {bftSignedInt32, {bytes(INT32_MIN), bytes(int32_t{-1}), bytes(int32_t{0}), bytes(int32_t{65536}), bytes(INT32_MAX)}},
      {bftDate, {bytes(int32_t{-3}), bytes(int32_t{730000}), bytes(int32_t{730001})}},
      {bftTime, {bytes(int32_t{0}), bytes(int32_t{86399999})}},
      {bftUnsignedInt32, {bytes(uint32_t{0}), bytes(uint32_t{0x7FFFFFFF}), bytes(uint32_t{0x80000000}), bytes(UINT32_MAX)}},
      {bftSignedInt64, {bytes(INT64_MIN), bytes(int64_t{-1}), bytes(int64_t{1} << 32), bytes(INT64_MAX)}},
      {bftSingle, {bytes(-std::numeric_limits<float>::infinity()), bytes(-1.5f), bytes(-0.0f), bytes(0.0f),
                   bytes(1e-40f), bytes(nanF)}},
      {bftDouble, {bytes(-1e300), bytes(-0.0), bytes(0.0), bytes(0.1), bytes(std::numeric_limits<double>::infinity()),
                   bytes(nan)}},
      {bftCurrency, {bytes(-12.5), bytes(0.0), bytes(12.5)}},
      {bftDateTime, {dateTime(-1, 5), dateTime(7, -1), dateTime(7, 0), dateTime(7, 86399999), dateTime(8, 0)}},
      {bftLogical, {bytes(uint16_t{0}), bytes(uint16_t{1}), bytes(uint16_t{0x100}), bytes(uint16_t{0xFFFF})}},
  };
  for (const Case& c : cases) {
    const int32_t size = static_cast<int32_t>(c.Values[0].size());
    for (bool descending : {false, true}) {
      TVldRecordKeyRef keyRef;
      keyRef.SetPartCount(1);
      // The part is filled in by hand, without Assign or a source. Its size is the value and one
      // flag byte, 5 for a 32-bit integer, and short and full keys are alike because nothing is
      // cut.
      TVldBTreeKeyPart& part = keyRef.Parts[0];
      part.DataType = c.Type;
      part.ShortSize = part.FullSize = size + 1;
      part.Descending = descending;
      keyRef.ShortKeySize = keyRef.FullKeySize = size + 1;
      keyRef.CompareCount = 1;
      // Every value, and a null (flag 1 over a value that must not count).
      std::vector<std::vector<uint8_t>> keys;
      for (const auto& value : c.Values) {
        keys.push_back({0});
        keys.back().insert(keys.back().end(), value.begin(), value.end());
      }
      // The null lies over a copy of the last value. For bftSignedInt32 that is INT32_MAX, so a
      // comparison that missed the flag would call the two keys equal.
      keys.push_back({1});
      keys.back().insert(keys.back().end(), c.Values.back().begin(), c.Values.back().end());
      for (const auto& a : keys) {
        // Pairs are taken in both orders, and a key also meets itself, so both signs and equality
        // are covered.
        for (const auto& b : keys) {
          // The generic comparison takes the flag and the value apart, hence the step past byte 0.
          // It is given no direction, so a descending part expects the negated result, which also
          // moves the null from first to last.
          int expected = CompareValueBuffersForOrder(a.data() + 1, b.data() + 1, c.Type, c.Type, a[0] != 0, b[0] != 0,
                                                     -1, false, size, size);
          if (descending) expected = -expected;
          SCOPED_TRACE(::testing::Message() << "type " << int{c.Type} << " descending " << descending);
          // Resolving ties is allowed here, yet null identifiers are enough: a whole value leaves
          // nothing to look up in a record.
          EXPECT_EQ(keyRef.CompareShortKeys(a.data(), b.data(), true, 0, nullptr, nullptr), expected);
          EXPECT_EQ(keyRef.CompareFullKeys(a.data(), b.data()), expected);
          // Searches order by the plan the key reference hands out.
          TVldFixedKeyPlan plan;
          ASSERT_TRUE(keyRef.GetFixedKeyPlan(plan));
          EXPECT_EQ(CompareByFixedKeyPlan(plan, a.data(), b.data()), expected);
        }
      }
    }
  }
}

// A plan covers the compared parts only, and only when each is a whole
// fixed-size value: texts, cut parts and extended floats keep the full
// comparison.
TEST_F(RecordKeyRefTest, FixedKeyPlanOnlyForComparedWholeFixedSizeParts) {
  TVldFixedKeyPlan plan;
  EXPECT_FALSE(KeyRef.GetFixedKeyPlan(plan));  // N and a cut text S
  // Counting N alone takes the cut text out of the comparison, and a plan becomes possible.
  KeyRef.CompareCount = 1;
  ASSERT_TRUE(KeyRef.GetFixedKeyPlan(plan));
  ASSERT_EQ(plan.Count, 1);
  // The texts run against the numbers, "zzz" with -7 and "aaa" with 7, so the results show that S
  // is left out and that N keeps its sign.
  const std::vector<uint8_t> low = ShortKey(Record(1, -7, "zzz"));
  const std::vector<uint8_t> high = ShortKey(Record(2, 7, "aaa"));
  EXPECT_EQ(CompareByFixedKeyPlan(plan, low.data(), high.data()), -1);
  EXPECT_EQ(CompareByFixedKeyPlan(plan, high.data(), low.data()), 1);

  struct Case {
    TVldBaseFieldType Type;
    int32_t ShortSize, ShortTail;
    bool Planned;
  };
  // A whole value needs its own size and the flag byte: 5 for a 32-bit integer, 9 for a date-time.
  // A size of 3 is too small for the integer, and a tail of 2 marks a cut part even when the size
  // fits. The text and the extended float are refused by type, with no tail set.
  const Case cases[] = {
      {bftSignedInt32, 5, 0, true},  {bftSignedInt32, 5, 2, false}, {bftSignedInt32, 3, 0, false},
      {bftVarchar, 5, 0, false},     {bftExtended, 11, 0, false},   {bftDateTime, 9, 0, true},
  };
  for (const Case& c : cases) {
    TVldRecordKeyRef keyRef;
    keyRef.SetPartCount(1);
    keyRef.Parts[0].DataType = c.Type;
    keyRef.Parts[0].ShortSize = c.ShortSize;
    keyRef.Parts[0].ShortTail = c.ShortTail;
    keyRef.CompareCount = 1;
    EXPECT_EQ(keyRef.GetFixedKeyPlan(plan), c.Planned) << int{c.Type} << " " << c.ShortSize << " " << c.ShortTail;
  }
}

// A search asks for the plan once under its own settings; a search made
// within it under other settings has its own answer, and the outer one
// holds again when the inner search ends.
TEST_F(RecordKeyRefTest, SearchPlanHoldsForItsOwnSearchAndNests) {
  EXPECT_EQ(KeyRef.SearchPlan, nullptr);
  {
    const TVldSearchPlanScope whole(KeyRef);  // N and a cut text S: no plan
    // The pointer is set even when no plan is possible, and SearchPlanFixed carries the answer. A
    // null pointer therefore means that no search is open, not that a plan was refused.
    ASSERT_NE(KeyRef.SearchPlan, nullptr);
    EXPECT_FALSE(KeyRef.SearchPlanFixed);
    const TVldFixedKeyPlan* outer = KeyRef.SearchPlan;
    // The setting changes while the outer scope is open, so the inner scope has to ask again and
    // cannot take over the outer answer.
    KeyRef.CompareCount = 1;
    {
      const TVldSearchPlanScope first(KeyRef);
      ASSERT_TRUE(KeyRef.SearchPlanFixed);
      EXPECT_EQ(KeyRef.SearchPlan->Count, 1);
    }
    // The test puts the setting back itself, so that it matches the outer answer, which returned
    // when the inner scope ended.
    KeyRef.CompareCount = 2;
    EXPECT_EQ(KeyRef.SearchPlan, outer);
    EXPECT_FALSE(KeyRef.SearchPlanFixed);
  }
  EXPECT_EQ(KeyRef.SearchPlan, nullptr);
}

TEST(RecordKeyRefAssign, RefusesIndexesItCannotBuild) {
  MemoryRecordSource source;
  TVldFieldDef* blob = source.FieldDefs->AddCreated();
  blob->Name = "B";
  blob->SetFieldDefDataType(bftBlob, 0);
  source.FieldDefs->RecalcFieldOffsets();
  struct NoDefs : MemoryRecordSource {
    const TVldFieldDefs* GetKeyFieldDefs() const override { return nullptr; }
  } noDefs;
  struct Case {
    const char* Field;
    TVldKeyRecordSource* Source;
    int Code;
  };
  // Each row has its own cause: a blob field, a name that is not defined, no source, and a source
  // without field definitions. The last two also name the blob yet give their own codes, so the
  // source and its definitions are checked before the column.
  const Case cases[] = {{"B", &source, 20295}, {"MISSING", &source, 20043}, {"B", nullptr, 20044}, {"B", &noDefs, 20045}};
  for (const Case& c : cases) {
    TVldIndexDef index;
    index.Columns.emplace_back(std::make_unique<TVldIndexColumn>())->FieldName = c.Field;
    TVldRecordKeyRef keyRef;
    EXPECT_EQ(NativeError([&] { keyRef.Assign(index, c.Source); }), c.Code) << c.Field;
  }
}

TEST(BTreeKeyRefReferences, RecordIdentifiersCompareByPageThenSlotOtherSizesByBytes) {
  struct Case {
    std::vector<uint8_t> Left, Right;
    int Expected;
  };
  // Six bytes are read as a page number and a slot. Page -1 is stored as FF FF FF FF and would
  // come after page 0 if bytes were compared. As little-endian numbers 01 02 and 02 01 would be
  // 513 and 258, but for two bytes the first byte decides, so 01 02 comes first.
  const Case cases[] = {
      {RecordID(-1, 0), RecordID(0, 0), -1},      // page numbers are signed
      {RecordID(3, 0xFFFF), RecordID(3, 1), 1},   // slots unsigned
      {RecordID(2, 9), RecordID(3, 0), -1},
      {RecordID(4, 4), RecordID(4, 4), 0},
      {{0x01, 0x02}, {0x02, 0x01}, -1},           // two bytes: first byte first
      {{0xFF, 0x00}, {0x00, 0xFF}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TVldBTreeKeyRef::CompareReferences(c.Left.data(), c.Right.data(), static_cast<int32_t>(c.Left.size())),
              c.Expected);
}

TEST(PageKeyRef, ComparesPageNumbersAsSignedIntegers) {
  // The sizes hold from construction, without Assign. The key is the bare page number of 4 bytes,
  // with no null flag in front, unlike a part of a table key.
  TVldPageKeyRef keyRef;
  EXPECT_EQ(keyRef.ShortKeySize, 4);
  EXPECT_EQ(keyRef.ReferenceSize, 2);
  uint8_t a[4], b[4];
  StoreInt32LE(a, -5);
  StoreInt32LE(b, 3);
  // -5 is stored as FB FF FF FF, so a comparison by bytes or as unsigned would put it after 3. No
  // identifiers are needed, since the short key is the whole value.
  EXPECT_EQ(keyRef.CompareShortKeys(a, b, true, 0, nullptr, nullptr), -1);
  EXPECT_EQ(keyRef.CompareFullKeys(b, a), 1);
  EXPECT_EQ(keyRef.CompareFullKeys(a, a), 0);

  TVldFixedKeyPlan plan;
  ASSERT_TRUE(keyRef.GetFixedKeyPlan(plan));
  // The plan has to work without a flag byte. 256 is 00 01 00 00 and would come before 3 by bytes,
  // and the two ends of the range would overflow a comparison made by subtraction.
  const int32_t numbers[] = {INT32_MIN, -5, -1, 0, 3, 256, INT32_MAX};
  for (int32_t x : numbers) {
    for (int32_t y : numbers) {
      StoreInt32LE(a, x);
      StoreInt32LE(b, y);
      EXPECT_EQ(CompareByFixedKeyPlan(plan, a, b), x < y ? -1 : (x > y ? 1 : 0)) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace valdrin
