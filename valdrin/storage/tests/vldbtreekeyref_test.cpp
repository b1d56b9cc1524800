// Key layouts and comparisons of table-index and page-index keys.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"

namespace valdrin {
namespace {

using testing::MemoryRecordSource;
using testing::RecordID;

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
    auto& stored = Source.Records[{1, item}];
    stored = std::move(record);
    return stored.data();
  }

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
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(LoadInt32LE(&key[1]), 7);
  EXPECT_EQ(key[5], 0);
  EXPECT_EQ(std::string(key.begin() + 6, key.begin() + 26), text.substr(0, 20));
  EXPECT_EQ(key[26], 0);
  EXPECT_EQ(key[27], 0);

  std::vector<uint8_t> full(static_cast<size_t>(KeyRef.FullKeySize));
  KeyRef.MakeFullKeyFromRecordBuffer(Source.Records[{1, 1}].data(), full.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&full[6])), text);
}

TEST_F(RecordKeyRefTest, KeysEqualOnTheirPrefixAreToldApartByTheRecords) {
  const uint8_t* a = Record(1, 5, "same twenty letters.A");
  const uint8_t* b = Record(2, 5, "same twenty letters.B");
  const std::vector<uint8_t> keyB = ShortKey(b);
  const std::vector<uint8_t> keyA = ShortKey(a);  // the search key, made last
  EXPECT_EQ(KeyRef.CompareShortKeys(keyA.data(), keyB.data(), false, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Source.Reads, 0);

  const std::vector<uint8_t> idA = RecordID(1, 1), idB = RecordID(1, 2);
  // From the search record's buffer, and from both records read anew.
  EXPECT_EQ(KeyRef.CompareShortKeys(keyA.data(), keyB.data(), true, 0, nullptr, idB.data()), -1);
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
  KeyRef.SetPartialCompare(search, true);
  EXPECT_EQ(KeyRef.PartialLengths, (std::vector<int32_t>{-1, 3}));
  EXPECT_EQ(KeyRef.CompareShortKeys(key.data(), stored.data(), true, 0, nullptr, RecordID(1, 1).data()), 0);
  EXPECT_EQ(KeyRef.CompareShortKeys(key.data(), other.data(), true, 0, nullptr, RecordID(1, 2).data()), -1);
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
    KeyRef.Parts[0].Descending = c.Descending;
    const std::vector<uint8_t> left = ShortKey(Record(1, c.Left, "x"));
    const std::vector<uint8_t> right = ShortKey(Record(2, c.Right, "x"));
    EXPECT_EQ(KeyRef.CompareShortKeys(left.data(), right.data(), false, 0, nullptr, nullptr), c.Expected)
        << c.Descending << " " << c.Left.value_or(-99) << " " << c.Right.value_or(-99);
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
  KeyRef.Parts[1].CaseInsensitive = false;
  EXPECT_NE(KeyRef.CompareShortKeys(upper.data(), lower.data(), false, 0, nullptr, nullptr), 0);
}

TEST_F(RecordKeyRefTest, UnreadableRecordRaises20170) {
  std::vector<uint8_t> key(static_cast<size_t>(KeyRef.FullKeySize));
  EXPECT_EQ(NativeError([&] { KeyRef.RetrieveFullKeyByRecordID(RecordID(9, 9).data(), key.data(), 0); }), 20170);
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
  TVldPageKeyRef keyRef;
  EXPECT_EQ(keyRef.ShortKeySize, 4);
  EXPECT_EQ(keyRef.ReferenceSize, 2);
  uint8_t a[4], b[4];
  StoreInt32LE(a, -5);
  StoreInt32LE(b, 3);
  EXPECT_EQ(keyRef.CompareShortKeys(a, b, true, 0, nullptr, nullptr), -1);
  EXPECT_EQ(keyRef.CompareFullKeys(b, a), 1);
  EXPECT_EQ(keyRef.CompareFullKeys(a, a), 0);
}

}  // namespace
}  // namespace valdrin
