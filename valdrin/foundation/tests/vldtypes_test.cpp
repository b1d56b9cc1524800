// The engine's shared vocabulary: the lock table, null flags, temporary and
// bracketed names, the integer and bit arrays with the bit array's stored
// form, and the scan conditions the search optimiser works with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldsecurity.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

// Rewinds first, since a writer leaves the position behind its last byte, and ends with the
// position at the end of the stream: a test that loads from the same stream afterwards has to
// rewind it again. An empty stream is not read, because data() of an empty vector may be null.
std::vector<uint8_t> BytesOf(TVldStream& s) {
  std::vector<uint8_t> out(static_cast<size_t>(s.GetSize()));
  s.SetPosition(0);
  if (!out.empty()) s.Read(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// Hands back a stream ready to be loaded from: the rewind is needed because writing moves the
// position past the bytes. With no bytes the write is skipped and the stream stays empty.
std::unique_ptr<TVldMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
  auto s = std::make_unique<TVldMemoryStream>();
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s->SetPosition(0);
  return s;
}

// --- Locks ----------------------------------------------------------------------

TEST(VldLockTable, GrantsExactlyTheStatedCombinations) {
  // Rows: lock held; columns: lock requested; order IS S SIRW XIRW RW U X.
  const char* expected[7] = {"1111110", "1111010", "1110110", "1100010", "1010010", "1111110", "0000000"};
  // The digit at [held][requested] is the expected answer. Row S, 1111010, refuses RW and X; row
  // XIRW, 1100010, refuses even a second XIRW.
  for (int held = 0; held < 7; ++held) {
    for (int requested = 0; requested < 7; ++requested) {
      EXPECT_EQ(LocksCompatible[held][requested], expected[held][requested] == '1')
          << "held " << held << " requested " << requested;
      // The table has to be symmetric, so a caller gets the same answer whichever of the two locks
      // it passes first.
      EXPECT_EQ(LocksCompatible[held][requested], LocksCompatible[requested][held]);
    }
  }
  // Two cells again, this time through the enum names: if ltU moved to ordinal 3, it would meet
  // the 0 on the diagonal there and fail.
  EXPECT_TRUE(LocksCompatible[ltU][ltU]);
  EXPECT_FALSE(LocksCompatible[ltIS][ltX]);
}

// --- Null flags --------------------------------------------------------------------

TEST(VldNullFlags, EachFieldOwnsOneBitLeastSignificantFirst) {
  // One byte serves eight fields, rounded up: 8 fields fit in 1 byte, a ninth takes a second byte,
  // and no fields need no bytes.
  EXPECT_EQ(NullFlagsSize(0), 0);
  EXPECT_EQ(NullFlagsSize(8), 1);
  EXPECT_EQ(NullFlagsSize(9), 2);
  // One byte starts clear and the other full, so that both a wrongly set and a wrongly cleared
  // neighbour would show.
  uint8_t buffer[2] = {0x00, 0xFF};
  // Fields 0 and 3 set bits 0x01 and 0x08 of the first byte, together 0x09. Field 9 is bit 1 of
  // the second byte: 0xFF without 0x02 is 0xFD.
  SetNullFlag(true, 0, buffer);
  SetNullFlag(true, 3, buffer);
  SetNullFlag(false, 9, buffer);
  EXPECT_EQ(buffer[0], 0x09);
  EXPECT_EQ(buffer[1], 0xFD);
  EXPECT_TRUE(CheckNullFlag(3, buffer));
  EXPECT_FALSE(CheckNullFlag(9, buffer));
  EXPECT_TRUE(CheckNullFlag(15, buffer));
  SetNullFlag(false, 0, buffer);
  EXPECT_EQ(buffer[0], 0x08);
}

// --- Names --------------------------------------------------------------------------

// "Expr{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
bool IsPrefixAndGuid(const std::string& name) {
  // An H in the pattern stands for one upper-case hex digit; the other characters, braces and
  // hyphens included, have to match as they are. The length check comes first so that the loop may
  // index both strings with one counter.
  const std::string pattern = "Expr{HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH}";
  if (name.size() != pattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (pattern[i] == 'H' ? !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) : c != pattern[i]) return false;
  }
  return true;
}

TEST(VldNames, TemporaryNameIsPrefixAndUniqueGuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = GetTemporaryName("Expr");
    // 38 is the length of the GUID part: 32 digits, 4 hyphens and 2 braces.
    ASSERT_EQ(name.size(), 4u + 38u);
    EXPECT_TRUE(IsPrefixAndGuid(name)) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

// Reserved words are found whatever their case, yet the name keeps its own spelling inside the
// brackets. A hyphen alone brings no brackets (first-name), nor does a reserved word that merely
// starts a longer name (SELECTED); END-EXEC gets them as a table entry. An empty name stays empty.
TEST(VldNames, BracketsNamesWithBlanksAndReservedWords) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"First Name", "[First Name]"}, {"select", "[select]"},   {"Select", "[Select]"},
      {"END-EXEC", "[END-EXEC]"},     {"lastautoinc", "[lastautoinc]"}, {"rndup", "[rndup]"},
      {"Customer", "Customer"},       {"first-name", "first-name"},     {"SELECTED", "SELECTED"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BracketFieldName(c.name), c.expected) << c.name;
}

// Samples from the start, the middle and the end pin the positions: a word added at index 100,
// say, would shift the entries at 143, 234 and 291 as well as the size.
TEST(VldNames, ReservedWordTableKeepsTokenOrder) {
  ASSERT_EQ(VldSQLReservedWords.size(), 292u);
  EXPECT_STREQ(VldSQLReservedWords[0], "ABSOLUTE");
  EXPECT_STREQ(VldSQLReservedWords[74], "END-EXEC");
  EXPECT_STREQ(VldSQLReservedWords[143], "NUMERIC");
  EXPECT_STREQ(VldSQLReservedWords[234], "LASTAUTOINC");
  EXPECT_STREQ(VldSQLReservedWords[291], "RNDUP");
}

// The name tables are indexed directly by the enumerators, so an entry added on one side alone
// would pair names with the wrong algorithm. The casts pin ordinals; ltX, for one, is an index
// into LocksCompatible.
TEST(VldNames, CipherAndCompressionNamesFollowTheirOrdinals) {
  EXPECT_STREQ(CryptoAlgorithmNames[craRijndael_128], "Rijndael_128");
  EXPECT_STREQ(CryptoAlgorithmNames[craDES_Triple], "DES_Triple");
  EXPECT_STREQ(CryptoAlgorithmNames[craSquare], "Square");
  EXPECT_STREQ(VldCompressionAlgorithmNames[acaPPM], "PPM");
  EXPECT_EQ(static_cast<int>(ctCheck), 4);
  EXPECT_EQ(static_cast<int>(ltX), 6);
  EXPECT_EQ(static_cast<int>(scGreaterEqual), 5);
}

// --- TVldIntegerArray ------------------------------------------------------------------

TEST(VldIntegerArray, GrowthStepDoublesUpToItsCap) {
  // The steps are 20, 40, 80 and then 100, where doubling would have given 160, so the capacity
  // goes 20, 60, 140, 240. It changes on appends 1, 21, 61 and 141, and the 240 items fill the
  // last block exactly.
  TVldIntegerArray a(0, 100, 10);
  std::vector<int32_t> capacities;
  for (int i = 0; i < 240; ++i) {
    const int32_t before = a.GetCapacity();
    a.Append(i);
    if (a.GetCapacity() != before) capacities.push_back(a.GetCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{20, 60, 140, 240}));
  EXPECT_EQ(a.GetCount(), 240);
  EXPECT_EQ(a[239], 239);
}

TEST(VldIntegerArray, ShrinksOnlyPastTheThresholdAndEmptyReleases) {
  TVldIntegerArray a(0, 100, 10);
  a.SetSize(60);  // capacity 60 after 20 + 40
  // The checks below count spare slots from a capacity of 60, so a different start would make them
  // meaningless.
  ASSERT_EQ(a.GetCapacity(), 60);
  a.SetSize(55);  // 5 spare: kept
  EXPECT_EQ(a.GetCapacity(), 60);
  a.SetSize(30);  // 30 spare, beyond the threshold 10: exact fit, threshold 20
  EXPECT_EQ(a.GetCapacity(), 30);
  EXPECT_EQ(a.GetDeallocBy(), 20);
  a.SetSize(0);
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_EQ(a.GetCount(), 0);
}

// Copies the items up to the count and leaves out the spare slots between count and capacity.
std::vector<int32_t> ItemsOf(const TVldIntegerArray& a) { return std::vector<int32_t>(a.GetItems(), a.GetItems() + a.GetCount()); }

// A move to the next slot swaps the two items. A longer forward move puts the item in front of the
// one at the target: 0 to 3 leaves it at index 2. The target may equal the count, as in 0 to 5,
// which makes the item the last one.
TEST(VldIntegerArray, MovesInsertsAndDeletesItems) {
  struct Case {
    int from, to;
    std::vector<int32_t> expected;
  } cases[] = {
      {2, 2, {0, 1, 2, 3, 4}}, {1, 2, {0, 2, 1, 3, 4}}, {2, 1, {0, 2, 1, 3, 4}},
      {4, 0, {4, 0, 1, 2, 3}}, {0, 3, {1, 2, 0, 3, 4}}, {0, 5, {1, 2, 3, 4, 0}},
  };
  for (const Case& c : cases) {
    TVldIntegerArray a;
    for (int i = 0; i < 5; ++i) a.Append(i);
    a.MoveTo(c.from, c.to);
    EXPECT_EQ(ItemsOf(a), c.expected) << c.from << " -> " << c.to;
  }
  TVldIntegerArray a;
  for (int i = 0; i < 3; ++i) a.Append(i * 10);
  a.Insert(1, 5);
  // An insert position past the end appends instead of raising, unlike the index checks of GetItem
  // and Delete.
  a.Insert(99, 30);
  EXPECT_EQ(ItemsOf(a), (std::vector<int32_t>{0, 5, 10, 20, 30}));
  a.Delete(0);
  EXPECT_EQ(ItemsOf(a), (std::vector<int32_t>{5, 10, 20, 30}));
  EXPECT_EQ(a.IndexOf(20), 2);
  EXPECT_FALSE(a.IsValueExists(0));
  int32_t out[2] = {};
  // Two items from index 1 on: 10 and 20 out of 5, 10, 20, 30.
  a.CopyTo(out, 2, 1);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 20);
  TVldIntegerArray b;
  b.Assign(a);
  EXPECT_EQ(ItemsOf(b), ItemsOf(a));
}

TEST(VldIntegerArray, RefusesIndexesOutsideItsItems) {
  TVldIntegerArray a;
  a.Append(1);
  int32_t out[4];
  EXPECT_EQ(CodeOf([&] { a.GetItem(1); }), 10413);
  EXPECT_EQ(CodeOf([&] { a.Delete(-1); }), 10413);
  // With one item, target 1 would still be the permitted end position; 2 lies beyond it.
  EXPECT_EQ(CodeOf([&] { a.MoveTo(0, 2); }), 10413);
  EXPECT_EQ(CodeOf([&] { a.CopyTo(out, 2, 0); }), 10413);
  // The refused calls must leave the array as it was.
  EXPECT_EQ(a.GetCount(), 1);
}

// --- TVldBitsArray ---------------------------------------------------------------------------

void SetBits(TVldBitsArray& a, int32_t count, std::initializer_list<int32_t> bits) {
  // The size has to come first, since SetBit refuses a bit outside it.
  a.SetSize(count);
  for (int32_t b : bits) a.SetBit(b, true);
}

TEST(VldBitsArray, KeepsItsSetBitCountAndRefusesBitsPastTheEnd) {
  TVldBitsArray a;
  a.SetSize(10);
  EXPECT_EQ(a.GetDataSize(), 2);
  EXPECT_EQ(CodeOf([&] { a.SetBit(10, true); }), 10395);
  EXPECT_EQ(CodeOf([&] { a.GetBit(10); }), 10394);
  // Setting a set bit or clearing a clear one must not move the count, so SetBit has to look at
  // the old state of the bit before it adjusts the total.
  a.SetBit(3, true);
  a.SetBit(3, true);
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 1);
  a.SetBit(3, false);
  a.SetBit(3, false);
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 0);
  // Ten bits occupy two bytes, but the six filler bits of the second byte must not be counted.
  // With the whole array set, the position of a bit among the set ones equals its number.
  a.SetAllBits();
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 10);
  EXPECT_EQ(a.GetNonZeroBitCount(), 10);
  EXPECT_EQ(a.GetBitNoByBitPosition(7), 7);
}

TEST(VldBitsArray, RanksAndSearchesSetBits) {
  TVldBitsArray a;
  // Positions count the set bits from 0: position 0 is bit 1, position 1 is bit 4, position 2 is
  // bit 9. Position 3 is therefore one too many, and bit 12 is the first one outside the array.
  SetBits(a, 12, {1, 4, 9});
  EXPECT_EQ(a.GetBitNoByBitPosition(0), 1);
  EXPECT_EQ(a.GetBitNoByBitPosition(2), 9);
  EXPECT_EQ(a.GetBitPositionByBitNo(4), 1);
  EXPECT_EQ(a.GetBitPositionByBitNo(9), 2);
  EXPECT_EQ(CodeOf([&] { a.GetBitNoByBitPosition(3); }), 10428);
  EXPECT_EQ(CodeOf([&] { a.GetBitPositionByBitNo(12); }), 10429);

  // With fromLimit the start is ignored and the search begins at the end it moves away from.
  // Otherwise the start bit itself is left out: forward from 4 gives 9, backward from 9 gives 4. A
  // start outside the array acts as if just past the nearer end, so -5 forward finds 1 and 100
  // backward finds 9.
  struct Case {
    bool fromLimit, forward;
    int32_t start;
    bool found;
    int32_t bit;
  } cases[] = {
      {true, false, 0, true, 9}, {true, true, 0, true, 1},    {false, true, 4, true, 9},
      {false, false, 1, false, 0}, {false, false, 9, true, 4}, {false, true, 9, false, 0},
      {false, true, -5, true, 1},  {false, false, 100, true, 9},
  };
  for (const Case& c : cases) {
    int32_t bit = -1;
    EXPECT_EQ(a.Find(c.fromLimit, c.forward, bit, c.start), c.found) << c.start;
    if (c.found) {
      EXPECT_EQ(bit, c.bit) << c.start;
    }
  }
  int32_t bit = -1;
  // FindBit looks for the lowest bit of the given value: bit 0 is the first clear one and bit 1
  // the first set one.
  EXPECT_TRUE(a.FindBit(false, bit));
  EXPECT_EQ(bit, 0);
  EXPECT_TRUE(a.FindBit(true, bit));
  EXPECT_EQ(bit, 1);
}

TEST(VldBitsArray, SearchesAcrossLongClearStretchesFindWhatABitByBitLookFinds) {
  // Set bits far apart and close together, at word and byte edges, with a
  // size that is no multiple of eight; every start, both ways, against a
  // look at one bit after another.
  for (const std::vector<int32_t>& set : std::vector<std::vector<int32_t>>{
           {}, {0}, {1002}, {7, 8, 63, 64, 65, 640, 1001}, {129, 130, 131, 999}, {500}}) {
    TVldBitsArray a;
    a.SetSize(1003);
    for (const int32_t b : set) a.SetBit(b, true);
    // Returns the first set bit from From on, or -1; a From outside 0 to 1002 ends the loop before
    // its first look.
    const auto model = [&](bool Forward, int64_t From) -> int32_t {
      for (int64_t i = From; i >= 0 && i < 1003; i += Forward ? 1 : -1)
        if (std::find(set.begin(), set.end(), static_cast<int32_t>(i)) != set.end()) return static_cast<int32_t>(i);
      return -1;
    };
    // The starts run past both ends. Find leaves its start out, so the model begins one bit
    // further on, clamped into the array: start -2 forward begins at 0, start 1005 backward at
    // 1002.
    for (int32_t start = -2; start <= 1005; ++start) {
      for (const bool forward : {true, false}) {
        int32_t bit = -1;
        const bool found = a.Find(false, forward, bit, start);
        const int32_t expected =
            model(forward, forward ? std::max(start + 1, 0) : std::min<int64_t>(int64_t{start} - 1, 1002));
        ASSERT_EQ(found, expected != -1) << start << (forward ? " forward" : " backward");
        if (found) {
          ASSERT_EQ(bit, expected) << start;
        }
      }
    }
    int32_t bit = -1;
    EXPECT_EQ(a.Find(true, true, bit, 0), !set.empty());
    if (!set.empty()) {
      EXPECT_EQ(bit, *std::min_element(set.begin(), set.end()));
    }
    EXPECT_EQ(a.Find(true, false, bit, 0), !set.empty());
    if (!set.empty()) {
      EXPECT_EQ(bit, *std::max_element(set.begin(), set.end()));
    }
  }
}

TEST(VldBitsArray, BitsGainedByGrowingReadAsClear) {
  TVldBitsArray a;
  SetBits(a, 12, {1, 4, 9});
  // Shrinking to 3 drops bits 4 and 9 and must lower the count at once; their old bytes must not
  // show again after the array grows back.
  a.SetSize(3);
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 1);
  a.SetSize(12);
  for (int32_t b = 3; b < 12; ++b) EXPECT_FALSE(a.GetBit(b)) << b;
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 1);

  // All bits set fills whole bytes; growing must not reveal the filler.
  a.SetSize(5);
  a.SetAllBits();
  a.SetSize(16);
  EXPECT_EQ(a.GetNonZeroBitCountValue(), 5);
  EXPECT_EQ(a.GetNonZeroBitCount(), 5);
  EXPECT_FALSE(a.GetBit(5));
  EXPECT_EQ(a.GetBitNoByBitPosition(4), 4);
  // An array of no bits keeps no buffer.
  a.SetSize(0);
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(VldBitsArray, StoredFormIsCountsThenBytes) {
  TVldBitsArray a;
  SetBits(a, 10, {0, 9});
  TVldMemoryStream s;
  a.SaveToStream(s);
  // Both counts are four bytes, low byte first: 10 bits, 2 of them set. Bit 0 is 0x01 in the first
  // data byte, and bit 9 is bit 1 of the second, 0x02.
  EXPECT_EQ(BytesOf(s), (std::vector<uint8_t>{0x0A, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x02}));
  // BytesOf left the position at the end of the stream.
  s.SetPosition(0);
  TVldBitsArray b;
  b.LoadFromStream(s);
  EXPECT_EQ(b.GetBitCount(), 10);
  EXPECT_EQ(b.GetNonZeroBitCountValue(), 2);
  EXPECT_TRUE(b.GetBit(9));

  TVldBitsArray empty;
  TVldMemoryStream e;
  empty.SaveToStream(e);
  EXPECT_EQ(BytesOf(e), (std::vector<uint8_t>(8, 0)));
}

// The code tells which piece failed: 10401 the bit count, 10426 the set-bit count, 10402 the data.
// Nine set bits cannot fit in 8 bits. The huge count, 2147483647 bits, asks for 268435456 bytes
// where one is left, and has to end in an error rather than a read past the stream.
TEST(VldBitsArray, DamagedStoredFormsGiveTheirErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t code;
  } cases[] = {
      {"short count", {0x0A, 0}, 10401},
      {"no set-bit count", {0x0A, 0, 0, 0}, 10426},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 10401},
      {"more set bits than bits", {0x08, 0, 0, 0, 0x09, 0, 0, 0, 0xFF}, 10426},
      {"negative set bits", {0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 10426},
      {"data cut short", {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x01}, 10402},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0, 0, 0, 0x01}, 10402},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(c.bytes);
    TVldBitsArray a;
    EXPECT_EQ(CodeOf([&] { a.LoadFromStream(*s); }), c.code) << c.what;
  }
}

// --- Scan conditions ------------------------------------------------------------------------

// An expression that records what it is asked and extends a condition a
// fixed number of times.
class FakeExpression : public TVldExpression {
public:
  // How many more columns this expression will grant; a granted extension uses one up, and at 0 it
  // refuses.
  int Extensions = 0;
  int AddedConditions = 0;
  int32_t IndexID = -1;
  // Nodes handed back through AddNode, kept for counting and never dereferenced.
  std::vector<TVldExpressionNode*> Returned;
  int RemoveCalls = 0;

  void AddNode(TVldExpressionNode* Node) override { Returned.push_back(Node); }
  void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
  void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray& Conditions, int32_t) override {
    for (int i = 0; i < AddedConditions; ++i) {
      TVldScanSearchCondition c;
      c.IndexID = IndexID;
      c.KeyFieldCount = 1;
      c.CreatedFromExpression = true;
      Conditions.AddCondition(c);
    }
  }
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition& Condition, TVldIndexDef&) override {
    if (Extensions == 0) return false;
    --Extensions;
    ++Condition.KeyFieldCount;
    Condition.SourceExpressions.push_back(this);
    // A made-up node whose address is the new column count, 2 for the second column. It serves as
    // a distinct marker and must not be dereferenced.
    Condition.ExtractedNodes.push_back(reinterpret_cast<TVldExpressionNode*>(static_cast<intptr_t>(Condition.KeyFieldCount)));
    return true;
  }
  void ParseForDefaultValueExpression(const std::string&) override {}
  void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override { ++RemoveCalls; }
};

TEST(VldScanConditions, CopyOwnsItsOwnKeyBuffer) {
  uint8_t key[4] = {1, 2, 3, 4};
  // The argument marks the key buffer as belonging to someone else, so this condition leaves the
  // stack array alone when it goes.
  TVldScanSearchCondition borrowed(true);
  borrowed.KeyRecordBuffer = key;
  borrowed.KeyRecordBufferSize = 4;
  borrowed.IndexID = 7;
  borrowed.SearchCondition = scGreaterEqual;
  borrowed.PartialKey = true;
  TVldScanSearchCondition copy;
  copy.Assign(borrowed);
  EXPECT_FALSE(copy.KeyBufferNotOwned);
  ASSERT_NE(copy.KeyRecordBuffer, nullptr);
  EXPECT_NE(copy.KeyRecordBuffer, key);
  EXPECT_EQ(std::memcmp(copy.KeyRecordBuffer, key, 4), 0);
  EXPECT_EQ(copy.IndexID, 7);
  EXPECT_EQ(copy.SearchCondition, scGreaterEqual);
  EXPECT_TRUE(copy.PartialKey);
  // The borrowed buffer is a stack array: freeing it would fail loudly.
}

TEST(VldScanConditions, ArrayRefusesConditionsWithoutTargetAndBadPositions) {
  TVldScanSearchConditionArray array;
  TVldScanSearchCondition nothing;
  EXPECT_EQ(CodeOf([&] { array.AddCondition(nothing); }), 10388);
  // Also shows that the refused condition was not stored: otherwise position 0 would exist.
  EXPECT_EQ(CodeOf([&] { array.Delete(0); }), 10413);
  FakeExpression e;
  TVldScanSearchCondition* added = array.AddExpression(&e);
  EXPECT_EQ(added->Expression, &e);
  EXPECT_EQ(added->SearchCondition, scNone);
  EXPECT_EQ(added->IndexID, -1);
  EXPECT_EQ(array.GetCount(), 1);
}

TEST(VldScanConditions, ConditionsGrowColumnByColumnAndUnusedOnesGo) {
  TVldIndexDefs indexes;
  TVldIndexDef* index = indexes.AddCreated();
  index->ObjectID = 5;
  index->SetColumnCount(3);

  // The first expression supplies two conditions on index 5 with one column each; the second
  // supplies none but can extend a condition twice.
  FakeExpression first, second;
  first.AddedConditions = 2;
  first.IndexID = 5;
  second.Extensions = 2;

  TVldScanSearchConditionArray array;
  array.AddExpression(&first);
  array.AddExpression(&second);
  array.CreateIndexScanConditionsFromExpressions(indexes, 0);
  // Positions 0 and 1 hold the expressions, 2 and 3 the index conditions made from the first.
  ASSERT_EQ(array.GetCount(), 4);
  // The first index condition took the two further columns, so none were
  // left for the second.
  EXPECT_EQ(array.GetItem(2)->KeyFieldCount, 3);
  EXPECT_EQ(array.GetItem(3)->KeyFieldCount, 1);
  EXPECT_EQ(array.GetItem(2)->SourceExpressions.size(), 2u);

  // Removing the unused condition 2 moves condition 3 down, so the chosen position has to follow
  // it to 2. The other choice, 256, matches no position and must come back unchanged.
  int32_t chosenFirst = 3, chosenSecond = 256;
  array.RemoveUnusedConditionsCreatedFromExpressions(chosenFirst, chosenSecond);
  EXPECT_EQ(array.GetCount(), 3);
  EXPECT_EQ(chosenFirst, 2);
  EXPECT_EQ(chosenSecond, 256);
  EXPECT_EQ(array.GetItem(2)->KeyFieldCount, 1);

  array.ExtractChosenConditionsFromExpressions(chosenFirst, chosenSecond);
  EXPECT_EQ(first.RemoveCalls, 1);
  EXPECT_EQ(second.RemoveCalls, 1);
}

TEST(VldScanConditions, ChosenNodesGoBackToTheirExpressions) {
  FakeExpression e;
  e.Extensions = 10;  // more than the index has columns
  TVldIndexDef index;
  index.SetColumnCount(3);
  TVldScanSearchConditionArray array;
  TVldScanSearchCondition c;
  c.IndexID = 1;
  c.KeyFieldCount = 1;
  array.AddCondition(c);
  // The three columns of the index are the limit: starting from one column, two extensions are
  // taken although the expression would grant ten.
  array.TryToExtendMultiFieldIndexCondition(0, index, {&e});
  ASSERT_EQ(array.GetItem(0)->KeyFieldCount, 3);
  // The same condition is named as both choices, yet its two nodes must go back once, not twice.
  array.ReturnExtractedConditionsToExpressions(0, 0);
  EXPECT_EQ(e.Returned.size(), 2u);
}

TEST(VldIndexPositionCache, StartsEmptyWithTheEnginesKeyPath) {
  {
    // Built before the services are set, the cache must already hold -1 for both its index and its
    // table state.
    TVldIndexPositionCache cache;
    EXPECT_EQ(cache.IndexID, -1);
    EXPECT_EQ(cache.TableState, -1);
  }
  struct Path : TVldKeyPath {};
  TVldEngineServices services;
  services.CreateKeyPath = [] { return std::make_unique<Path>(); };
  SetVldEngineServices(services);
  TVldIndexPositionCache cache;
  EXPECT_NE(cache.KeyPath, nullptr);
  // The services are shared by the whole process, so the factory is taken out again before other
  // tests run.
  SetVldEngineServices({});
}

}  // namespace
}  // namespace valdrin
