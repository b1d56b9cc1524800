/*
 * Runs record transfers between in-memory model relations and pins down their results, side
 * effects and error codes. Most transfer tests build a pair of tables whose constructor also fills
 * the column pairing, then hand both slots and that pairing to TransferRelation. The relations
 * count locks and flushes and can be told to fail, so a test can look at what is left behind as
 * well as at the returned number. A result of zero or more counts transferred records, and a
 * negative one is an error code. The remaining tests cover the helpers for column pairing, links,
 * index translation and key lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

// A source of `count` records (N = i, Code = i % modulo as text) and an
// empty destination of the same columns.
struct TTransferTables {
  // The destination has the two columns in reverse order, so a copy by position instead of by name
  // would put numbers into Code. The default modulo is larger than any count used here, which
  // keeps every code distinct; a small one produces duplicates on purpose.
  TTransferTables(TSessionFixture& f, int32_t count, int32_t modulo = 1000000)
      : Source(f.AddRelation("Source", {{"N", bctLongInt}, {"Code", bctString, 10}})),
        Destination(f.AddRelation("Destination", {{"Code", bctString, 10}, {"N", bctLongInt}})) {
    for (int32_t i = 1; i <= count; ++i) {
      std::vector<uint8_t> record = Source.NewRecord();
      Source.SetInt32(record, 1, false, i);
      Source.SetAnsiString(record, 2, false, std::to_string(i % modulo));
      Source.Add(record);
    }
    f.Session->GetTakeOver(uint16_t(f.SlotOf(Source)), uint16_t(f.SlotOf(Destination)), Vector, false);
  }
  TModelRelation& Source;
  TModelRelation& Destination;
  TBmxTransferVector Vector;
};

TEST(RecordTransfer, ColumnTypesThatMayBeConverted) {
  TSessionFixture f;
  const std::vector<TColumn> columns = {
      {"String", bctString, 10}, {"Int", bctLongInt}, {"Float", bctFloat}, {"Date", bctDate},
      {"Time", bctTime},         {"Stamp", bctTimeStamp}, {"Blob", bctBlob}, {"Link", bctLink, 0, 0, {}, "X"},
      {"Memo", bctMemo},         {"Bool", bctBoolean}, {"Rel", bctRelation, 0, 0, {}, "X"}};
  TModelRelation& r = f.AddRelation("Types", columns);
  const uint16_t slot = uint16_t(f.SlotOf(r));
  // Both columns belong to the same relation, so one slot serves as source and destination. The
  // rule has a direction: Stamp to Time is allowed, while Time to Date is not.
  struct Case {
    const char* From;
    const char* To;
    bool Allowed;
  } cases[] = {
      {"String", "Int", true},   {"Blob", "String", false}, {"String", "Link", true},  {"Float", "Int", true},
      {"Int", "Float", true},    {"Date", "Stamp", true},   {"Stamp", "Time", true},   {"Time", "Date", false},
      {"Memo", "Int", true},     {"Bool", "String", true},  {"Blob", "Blob", true},    {"Rel", "Int", false},
      {"String", "Memo", true},  {"Int", "Memo", true},    {"String", "Rel", true},   {"Int", "Link", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.Session->CanTransferField(slot, r.FindFieldNo(c.From), r.FindFieldNo(c.To), slot), c.Allowed)
        << c.From << " -> " << c.To;
}

TEST(RecordTransfer, TakeOverPairsColumnsByName) {
  TSessionFixture f;
  TModelRelation& a = f.AddRelation("A", {{"Nr", bctRecordId}, {"Name", bctString, 10}, {"Blob", bctBlob}});
  TModelRelation& b = f.AddRelation("B", {{"Blob", bctString, 10}, {"Name", bctString, 10}, {"Nr", bctRecordId}});
  TBmxTransferVector vector;
  f.Session->GetTakeOver(uint16_t(f.SlotOf(a)), uint16_t(f.SlotOf(b)), vector, false);
  ASSERT_EQ(vector.Count, 1);  // a blob becomes no text, ids only when asked
  EXPECT_EQ(vector.Source[0], 2);
  EXPECT_EQ(vector.Destination[0], 2);
  // The vector still holds the pair from the first call. A count of 2 rather than 3 shows that
  // GetTakeOver starts afresh instead of appending.
  f.Session->GetTakeOver(uint16_t(f.SlotOf(a)), uint16_t(f.SlotOf(b)), vector, true);
  ASSERT_EQ(vector.Count, 2);
  EXPECT_EQ(vector.Source[1], 1);
  EXPECT_EQ(vector.Destination[1], 3);
}

TEST(RecordTransfer, ProgressOf250Records) {
  TSessionFixture f;
  TTransferTables t(f, 250);
  std::vector<std::pair<int32_t, int32_t>> calls;
  auto progress = [&](int32_t done, int32_t total) {
    calls.emplace_back(done, total);
    return int16_t(0);
  };
  EXPECT_EQ(f.Session->TransferRelation(uint16_t(f.SlotOf(t.Source)), uint16_t(f.SlotOf(t.Destination)), progress,
                                        "", t.Vector),
            250);
  // The expected sequence is an opening call with 0, one call for every second record, and a
  // closing call that repeats the total: 1 + 125 + 1 = 127 calls for 250 records.
  std::vector<std::pair<int32_t, int32_t>> expected{{0, 250}};
  for (int32_t n = 2; n <= 250; n += 2) expected.emplace_back(n, 250);
  expected.emplace_back(250, 250);
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(t.Destination.GetRecordCount(), 250);
  std::string code;
  // Records counts from 0 while IntAt takes record numbers from 1, so index 249 and number 250
  // mean the same record.
  t.Destination.GetAnsiString(t.Destination.Records[249], 1, code);
  EXPECT_EQ(code, "250");
  EXPECT_EQ(t.Destination.IntAt(250, 2), 250);
  EXPECT_EQ(t.Source.ReadLocks + t.Destination.WriteLocks, 0);
  EXPECT_GE(t.Destination.Flushes, 3);  // after 100 and 200 records, and at the end
}

TEST(RecordTransfer, ACallbackAnsweringOneStopsTheTransfer) {
  TSessionFixture f;
  TTransferTables t(f, 250);
  int32_t calls = 0;
  // The opening call with done = 0 gets 0 and lets the transfer begin; the next call comes with
  // done = 2 and ends it.
  auto stop = [&](int32_t done, int32_t) {
    ++calls;
    return int16_t(done > 0 ? 1 : 0);
  };
  // A cancelled transfer returns 0 although the two records already written stay in the
  // destination, so 0 does not mean that nothing was stored.
  EXPECT_EQ(f.Session->TransferRelation(uint16_t(f.SlotOf(t.Source)), uint16_t(f.SlotOf(t.Destination)), stop, "",
                                        t.Vector),
            0);
  EXPECT_EQ(t.Destination.GetRecordCount(), 2);
  EXPECT_EQ(calls, 2);  // no final call after a cancel
  EXPECT_FALSE(f.Session->GetCancel());
}

TEST(RecordTransfer, DuplicatesOfAUniqueKeyAreSkipped) {
  TSessionFixture f;
  // Codes run 1 to 6, then 0, then start again: record 8 has code "1" like record 1. Twenty
  // records therefore hold seven distinct codes, and the result counts the records kept, not those
  // read.
  TTransferTables t(f, 20, 7);
  ASSERT_GE(t.Destination.AddIndex("ByCode", "Code", true, 100, nullptr), 0);
  EXPECT_EQ(f.Session->TransferRelation(uint16_t(f.SlotOf(t.Source)), uint16_t(f.SlotOf(t.Destination)), nullptr,
                                        "", t.Vector),
            7);
  std::vector<int32_t> kept;
  for (int32_t n = 1; n <= t.Destination.GetRecordCount(); ++n) kept.push_back(t.Destination.IntAt(n, 2));
  EXPECT_EQ(kept, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));  // the first of each
}

TEST(RecordTransfer, FailuresComeBackWithEverythingReleased) {
  TSessionFixture f;
  TTransferTables t(f, 10);
  const uint16_t from = uint16_t(f.SlotOf(t.Source)), to = uint16_t(f.SlotOf(t.Destination));
  // A condition the language cannot evaluate is no condition that holds
  // for no record.
  EXPECT_EQ(f.Session->TransferRelation(from, to, nullptr, "\x01\x02", t.Vector), -25);
  EXPECT_EQ(t.Destination.GetRecordCount(), 0);
  t.Destination.LockFailure = -104;
  EXPECT_EQ(f.Session->TransferRelation(from, to, nullptr, "", t.Vector), -104);
  EXPECT_EQ(t.Source.ReadLocks, 0);
  // Each simulated failure is switched off before the next is set, so every returned code has a
  // single cause.
  t.Destination.LockFailure = 0;
  t.Destination.AppendFailure = -3;
  EXPECT_EQ(f.Session->TransferRelation(from, to, nullptr, "", t.Vector), -3);
  t.Destination.AppendFailure = 0;
  t.Destination.FlushFailure = -3;
  EXPECT_EQ(f.Session->TransferRelation(from, to, nullptr, "", t.Vector), -3);
  EXPECT_EQ(t.Source.ReadLocks + t.Destination.WriteLocks, 0);
  // The destination accessor must be back in browse state, or a failed transfer would leave a
  // later user in the middle of an edit.
  EXPECT_EQ(f.Session->GetAccessor(to)->GetEditState(), esBrowse);
  EXPECT_EQ(f.Session->TransferRelation(from, 99, nullptr, "", t.Vector), -58);
}

TEST(RecordTransfer, CountsBeyondSixteenBits) {
  TSessionFixture f;
  // 33000 is above 32767, the largest signed 16-bit value; a count kept in an int16_t would come
  // out as -32536.
  TTransferTables t(f, 33000);
  EXPECT_EQ(f.Session->TransferRelation(uint16_t(f.SlotOf(t.Source)), uint16_t(f.SlotOf(t.Destination)), nullptr,
                                        "", t.Vector),
            33000);
  EXPECT_EQ(t.Destination.IntAt(33000, 2), 33000);
}

TEST(RecordTransfer, SplitLinkAndIndexTranslation) {
  TSessionFixture f;
  TModelRelation& a = f.AddRelation("A", {{"X", bctLongInt}, {"Y", bctString, 10}});
  TModelRelation& b = f.AddRelation("B", {{"P", bctLongInt}, {"Q", bctString, 10}, {"R", bctLongInt}});
  TIndexVector vector{};
  int16_t slot = 0;
  EXPECT_EQ(f.Session->SplitLink(1, "$A[X]$B[R]", vector, slot), -54);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -54);
  EXPECT_EQ(f.Session->SplitLink(2, "$A[X]=$C[R]", vector, slot), -58);
  EXPECT_EQ(f.Services().GetLastErrorDetail(), "C");
  // The vector follows the order written in the link, R then Q, and not the column order of B, so
  // it holds 3 and then 2.
  ASSERT_EQ(f.Session->SplitLink(2, "$A[X]=$B[R,Q]", vector, slot), 0);
  EXPECT_EQ(slot, f.SlotOf(b));
  EXPECT_EQ(vector[0].ColumnNo, 3);
  EXPECT_EQ(vector[1].ColumnNo, 2);

  TIndexVector source{};
  // The descending flag shares a field with the column number. Translation has to look up the bare
  // number 2 and carry the flag over to the result.
  source[0] = {uint16_t(2 | IndexDescendingBit), 11, uint8_t(bctString)};
  source[1] = {1, 4, uint8_t(bctLongInt)};
  TBmxTransferVector map;
  map.Add(1, 3);
  map.Add(2, 2);
  TIndexVector translated{};
  ASSERT_TRUE(f.Session->GenIV(source, translated, map, uint16_t(f.SlotOf(b))));
  EXPECT_EQ(translated[0].ColumnNo, 2 | IndexDescendingBit);
  EXPECT_EQ(translated[0].ByteCount, 11);
  EXPECT_EQ(translated[1].ColumnNo, 3);
  // Column number 0 marks the end of the key parts.
  EXPECT_EQ(translated[2].ColumnNo, 0);
  TBmxTransferVector partial;
  // Column 1 has no partner in this map, so the second key part cannot be translated and the whole
  // call fails.
  partial.Add(2, 2);
  EXPECT_FALSE(f.Session->GenIV(source, translated, partial, uint16_t(f.SlotOf(b))));
  (void)a;
}

TEST(RecordTransfer, FindRecordByIndexNeedsTheExactKey) {
  TSessionFixture f;
  TTransferTables t(f, 5);
  ASSERT_GE(t.Source.AddIndex("ByN", "N", true, 100, nullptr), 0);
  const uint8_t indexNo = uint8_t(t.Source.GetIndexNo("ByN"));
  TBmxIndexFile& index = *t.Source.GetIndexFile(indexNo);
  // The buffer takes its size from the index, because StringToIndex writes a complete stored key
  // through the bare pointer.
  std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
  const uint16_t slot = uint16_t(f.SlotOf(t.Source));
  t.Source.StringToIndex(indexNo, u"4", key.data(), u';', 0);
  EXPECT_EQ(f.Session->FindRecordByIndex(slot, indexNo, key.data()), 4);
  t.Source.StringToIndex(indexNo, u"9", key.data(), u';', 0);
  // The result has three meanings: a positive record number, 0 when no key matches exactly, and a
  // negative error code as in the lock failure below.
  EXPECT_EQ(f.Session->FindRecordByIndex(slot, indexNo, key.data()), 0);
  t.Source.LockFailure = -104;
  EXPECT_EQ(f.Session->FindRecordByIndex(slot, indexNo, key.data()), -104);
}

}  // namespace
}  // namespace brenmox
