#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

// Records of (Key LongInt, Name String) with the given keys.
TTestRelation& MakeTable(TTableFixture& f, const std::vector<int32_t>& keys, int16_t level = 5) {
  TTestRelation& r = f.AddRelation("Keys", level, {{"Key", bctLongInt}, {"Name", bctString, 12}});
  for (int32_t k : keys) {
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetInt32(rec, 1, false, k);
    r.SetAnsiString(rec, 2, false, "n" + std::to_string(k));
    r.Add(rec);
  }
  return r;
}

// Every key of an index in order: (key value, record number).
std::vector<std::pair<int32_t, int32_t>> WalkIndex(TTestRelation& r, uint8_t indexNo) {
  std::vector<std::pair<int32_t, int32_t>> keys;
  TBmxIndexFile& index = *r.GetIndexFile(indexNo);
  std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
  for (int16_t res = r.FindFirstIndexInfo(indexNo, key.data()); res == 0;
       res = r.FindNextIndexInfo(indexNo, key.data()))
    keys.emplace_back(GetKeyRecordNo(key.data() + 4), GetKeyRecordNo(key.data()));
  return keys;
}

TEST(FeedSortedRun, GivesTheRunToTheTreeInTheInterleavedOrder) {
  TBmxStack stack;
  struct Case {
    int32_t N;
    int32_t Keys;
    std::vector<int32_t> Order;
  } cases[] = {
      {2, 9, {1, 2, 5, 6, 7, 4, 3, 9, 8}},
      {2, 2, {1, 2}},
      {2, 4, {1, 2, 4, 3}},
      {1, 5, {1, 3, 4, 2, 5}},
      {3, 0, {}},
  };
  for (const Case& c : cases) {
    int32_t next = 0;
    int32_t pushed = 0;
    uint8_t key[4];
    std::vector<int32_t> order;
    const bool ok = FeedSortedRun(
        c.N, stack, key, 4, pushed,
        [&]() {
          if (next == c.Keys) return false;
          SetKeyRecordNo(key, ++next);
          return true;
        },
        [&]() {
          order.push_back(GetKeyRecordNo(key));
          return true;
        });
    EXPECT_TRUE(ok);
    EXPECT_EQ(order, c.Order) << "N=" << c.N << " keys=" << c.Keys;
    EXPECT_EQ(pushed, 0);
    EXPECT_TRUE(stack.IsEmpty());
  }
}

TEST(FeedSortedRun, StopsAtTheFirstFailedInsertLeavingHeldKeysParked) {
  TBmxStack stack;
  int32_t next = 0, pushed = 0, inserted = 0;
  uint8_t key[4];
  const bool ok = FeedSortedRun(
      2, stack, key, 4, pushed,
      [&]() {
        if (next == 9) return false;
        SetKeyRecordNo(key, ++next);
        return true;
      },
      [&]() { return ++inserted < 3; });  // the third insert (k5) fails
  EXPECT_FALSE(ok);
  EXPECT_EQ(pushed, 2);  // k3 and k4
  stack.UnwindStack(nullptr);
}

class Rebuild : public ::testing::Test {
protected:
  TTableFixture F;
};

TEST_F(Rebuild, ReportsProgressAboutAHundredTimesPlusFirstAndLast) {
  struct Case {
    int32_t Records;
    std::vector<std::pair<int32_t, int32_t>> Expected;  // empty: only check the shape
  } cases[] = {
      {0, {{0, 0}, {0, 0}}},
      {1, {{0, 2}, {1, 2}, {2, 2}, {2, 2}}},
      {3, {{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}, {6, 6}}},
      {1000, {}},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    std::vector<int32_t> keys(std::size_t(c.Records));
    for (int32_t i = 0; i < c.Records; ++i) keys[std::size_t(i)] = (i * 7919) % 1009;
    TTestRelation& r = MakeTable(F, keys);
    std::vector<std::pair<int32_t, int32_t>> calls;
    const int16_t result = r.AddIndex("ByKey" + std::to_string(++n), "Key", false, 0, [&](int32_t d, int32_t t) {
      calls.emplace_back(d, t);
      return int16_t(1);  // the rebuild does not stop for it
    });
    ASSERT_GE(result, 0);
    if (!c.Expected.empty()) {
      EXPECT_EQ(calls, c.Expected) << c.Records;
    } else {
      ASSERT_GE(calls.size(), 100u);
      EXPECT_EQ(calls.front(), std::make_pair(0, 2000));
      EXPECT_EQ(calls.back(), std::make_pair(2000, 2000));
      EXPECT_EQ(calls.size(), 1u + 100u + 1u);
    }
    EXPECT_EQ(WalkIndex(r, uint8_t(result)).size(), std::size_t(c.Records));
    EXPECT_EQ(r.ReadLocks, 0);
    EXPECT_EQ(r.WriteLocks, 0);
  }
}

// Keys a writer gives whole and in index order are taken as they stand;
// keys out of order or too few are passed over and the rows read.
TEST_F(Rebuild, KeysAWriterGivesWholeAndInOrderAreTakenAsTheyStand) {
  TTestRelation& r = MakeTable(F, {5, 3, 9, 1, 7, 3});
  const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  const std::vector<std::pair<int32_t, int32_t>> fromRows = WalkIndex(r, uint8_t(indexNo));
  ASSERT_EQ(fromRows.size(), 6u);
  const TLongIndexVector vector = r.GetIndexFile(uint8_t(indexNo))->GetIV();
  const std::size_t size = std::size_t(r.GetIndexFile(uint8_t(indexNo))->GetStoredKeySize());
  // The keys in the order the rows' index holds them; record 4's key made
  // 2 instead of 1 (still first), so that a key taken as given shows.
  std::vector<uint8_t> inOrder;
  for (const auto& [value, recordNo] : fromRows) {
    std::vector<uint8_t> record = r.NewRecord();
    r.SetInt32(record, 1, false, recordNo == 4 ? 2 : value);
    std::vector<uint8_t> key(size, 0);
    r.CalcIndexInfo(record, vector, key.data(), recordNo);
    inOrder.insert(inOrder.end(), key.begin(), key.end());
  }
  std::vector<std::pair<int32_t, int32_t>> taken = fromRows;
  taken.front().first = 2;
  std::vector<uint8_t> reversed;
  for (std::size_t at = inOrder.size(); at > 0; at -= size)
    reversed.insert(reversed.end(), inOrder.begin() + std::ptrdiff_t(at - size), inOrder.begin() + std::ptrdiff_t(at));
  const std::vector<uint8_t> tooFew(inOrder.begin(), inOrder.end() - std::ptrdiff_t(size));
  struct TCase {
    const char* Name;
    const std::vector<uint8_t>* Keys;
    bool Answer;
    const std::vector<std::pair<int32_t, int32_t>>* Expected;
  };
  for (const TCase& c : {TCase{"in order", &inOrder, true, &taken}, TCase{"out of order", &reversed, true, &fromRows},
                         TCase{"too few", &tooFew, true, &fromRows}, TCase{"declined", &inOrder, false, &fromRows}}) {
    r.SetSortedKeys([&c](uint8_t, const TLongIndexVector&, int32_t, std::vector<uint8_t>& keys) {
      keys = *c.Keys;
      return c.Answer;
    });
    ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0) << c.Name;
    r.SetSortedKeys(nullptr);
    EXPECT_EQ(WalkIndex(r, uint8_t(indexNo)), *c.Expected) << c.Name;
  }
}

TEST_F(Rebuild, InsertsEveryRunInTheInterleavedOrderAtTheTreesOwnN) {
  // Two and a half pages of keys in one run: the insert order the tree sees
  // is observed through the lock each insert takes.
  TTestRelation& r = MakeTable(F, {});
  const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  const int32_t n = r.GetIndexFile(uint8_t(indexNo))->GetBTree().GetM();
  ASSERT_GT(n, 2);
  const int32_t count = 5 * n + n / 2;
  for (int32_t i = count; i >= 1; --i) {  // stored in descending key order
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetInt32(rec, 1, false, i);
    r.Add(rec);
  }
  std::vector<int32_t> seen;
  TBmxIndexFile* index = r.GetIndexFile(uint8_t(indexNo));
  r.OnLock = [&]() { seen.push_back(GetKeyRecordNo(index->GetWorkInfo(0) + 4)); };
  ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0);
  r.OnLock = nullptr;
  // The first lock is the rebuild's own; the index stays open after it.
  ASSERT_GE(seen.size(), std::size_t(count) + 1);
  const std::vector<int32_t> inserted(seen.begin() + 1, seen.begin() + 1 + count);

  std::vector<int32_t> expected;
  TBmxStack stack;
  int32_t next = 0, pushed = 0;
  uint8_t key[4];
  FeedSortedRun(
      n, stack, key, 4, pushed,
      [&]() {
        if (next == count) return false;
        SetKeyRecordNo(key, ++next);
        return true;
      },
      [&]() {
        expected.push_back(GetKeyRecordNo(key));
        return true;
      });
  EXPECT_EQ(inserted, expected);
}

TEST(RebuildLarge, HundredThousandRandomKeysComeOutInTheModelsOrder) {
  std::mt19937 rng(20240517);
  std::uniform_int_distribution<int32_t> dist(-50000, 50000);  // plenty of ties
  std::vector<int32_t> keys(100000);
  for (int32_t& k : keys) k = dist(rng);
  std::multimap<std::pair<int32_t, int32_t>, int32_t> model;  // (-key, record) ordered
  for (std::size_t i = 0; i < keys.size(); ++i) model.emplace(std::make_pair(-keys[i], int32_t(i + 1)), 0);
  struct Case {
    const char* Name;
    int32_t CacheKilobytes;
  } cases[] = {
      {"sorted runs kept in memory", 4096},
      // A cache of two tiles: the sorted runs wait for their merge in a
      // temporary file, and the tree's new pages leave the cache by being
      // written before the flush.
      {"sorted runs in a temporary file", 16},
  };
  for (const Case& c : cases) {
    TTableFixture f;
    f.SetCacheKilobytes(c.CacheKilobytes);
    TTestRelation& r = MakeTable(f, keys);
    const int16_t indexNo = r.AddIndex("ByKey", "-Key", false, 0, nullptr);
    ASSERT_GE(indexNo, 0) << c.Name;
    // Built anew, then emptied and filled again in place.
    for (const bool refresh : {false, true}) {
      if (refresh) {
        ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0) << c.Name;
      }
      const auto walked = WalkIndex(r, uint8_t(indexNo));
      ASSERT_EQ(walked.size(), model.size()) << c.Name;
      auto it = model.begin();
      for (const auto& [key, recordNo] : walked) {
        ASSERT_EQ(key, -it->first.first) << c.Name;
        ASSERT_EQ(recordNo, it->first.second) << c.Name;
        ++it;
      }
      EXPECT_EQ(r.GetIndexFile(uint8_t(indexNo))->GetItemCount(), 100000) << c.Name;
      int32_t count = 0, errors = 0;
      r.GetIndexFile(uint8_t(indexNo))->GetBTree().Check(count, errors);
      EXPECT_EQ(count, 100000) << c.Name;
      EXPECT_EQ(errors, 0) << c.Name;
    }
  }
}

// Keys are sorted in runs of 200 * m keys (m of the index's tree): the
// counts around a run's end, with the runs kept in memory or waiting in a
// temporary file, all come out in order and leave a sound tree.
TEST(RebuildLarge, KeysAroundARunsEndComeOutInOrder) {
  int32_t runKeys = 0;
  {
    TTableFixture f;
    TTestRelation& r = MakeTable(f, {1});
    const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
    ASSERT_GE(indexNo, 0);
    runKeys = 200 * r.GetIndexFile(uint8_t(indexNo))->GetBTree().GetM();
  }
  struct Case {
    int32_t Records;
    int32_t CacheKilobytes;
  } cases[] = {
      {runKeys, 4096},          // one full run, straight to the tree
      {runKeys + 1, 4096},      // a second run of one key
      {2 * runKeys - 1, 16},    // two runs, the second one short, in a file
      {2 * runKeys + 7, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Records) + " records, cache " + std::to_string(c.CacheKilobytes) + " KiB");
    std::mt19937 rng(uint32_t(c.Records));
    std::uniform_int_distribution<int32_t> dist(0, c.Records / 3);  // ties
    std::vector<int32_t> keys(std::size_t(c.Records));
    for (int32_t& k : keys) k = dist(rng);
    std::vector<std::pair<int32_t, int32_t>> model;
    for (std::size_t i = 0; i < keys.size(); ++i) model.emplace_back(keys[i], int32_t(i + 1));
    std::sort(model.begin(), model.end());
    TTableFixture f;
    f.SetCacheKilobytes(c.CacheKilobytes);
    TTestRelation& r = MakeTable(f, keys);
    const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
    ASSERT_GE(indexNo, 0);
    for (const bool refresh : {false, true}) {
      if (refresh) {
        ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0);
      }
      EXPECT_EQ(WalkIndex(r, uint8_t(indexNo)), model);
      int32_t count = 0, errors = 0;
      r.GetIndexFile(uint8_t(indexNo))->GetBTree().Check(count, errors);
      EXPECT_EQ(count, c.Records);
      EXPECT_EQ(errors, 0);
    }
  }
}

// The build closes the index file and opens it again; the pages it has just
// written stay cached across, so the first searches read nothing back from
// the file, whichever way the keys went in.
TEST_F(Rebuild, AnIndexJustBuiltIsSearchedWithoutReadingItsFileAgain) {
  struct Case {
    const char* Name;
    int32_t Records;
    bool Refresh;     // emptied and filled again in place instead of made anew
    bool KeysGiven;   // the keys handed over in order (loaded from the leaves up)
  } cases[] = {
      {"new, one page", 5, false, false},
      {"new, many pages", 20000, false, false},
      {"refreshed, many pages", 20000, true, false},
      {"loaded from keys in order", 20000, true, true},
  };
  for (const Case& c : cases) {
    TTableFixture f;
    std::vector<int32_t> keys(std::size_t(c.Records));
    for (int32_t i = 0; i < c.Records; ++i) keys[std::size_t(i)] = int32_t((int64_t(i) * 7919) % 20011);
    TTestRelation& r = MakeTable(f, keys);
    int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
    ASSERT_GE(indexNo, 0) << c.Name;
    std::vector<std::pair<int32_t, int32_t>> model;
    for (int32_t i = 0; i < c.Records; ++i) model.emplace_back(keys[std::size_t(i)], i + 1);
    std::sort(model.begin(), model.end());
    if (c.KeysGiven) {
      // The tree must be empty for the keys to be loaded at once: a new
      // index of the same definition over them.
      const TLongIndexVector vector = r.GetIndexFile(uint8_t(indexNo))->GetIV();
      const std::size_t size = std::size_t(r.GetIndexFile(uint8_t(indexNo))->GetStoredKeySize());
      std::vector<uint8_t> inOrder;
      for (const auto& [value, recordNo] : model) {
        std::vector<uint8_t> record = r.NewRecord();
        r.SetInt32(record, 1, false, value);
        std::vector<uint8_t> key(size, 0);
        r.CalcIndexInfo(record, vector, key.data(), recordNo);
        inOrder.insert(inOrder.end(), key.begin(), key.end());
      }
      r.SetSortedKeys([&inOrder](uint8_t, const TLongIndexVector&, int32_t, std::vector<uint8_t>& given) {
        given = inOrder;
        return true;
      });
      indexNo = r.AddIndex("ByKeyLoaded", "Key", false, 0, nullptr);
      r.SetSortedKeys(nullptr);
      ASSERT_GE(indexNo, 0) << c.Name;
    } else if (c.Refresh) {
      ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0) << c.Name;
    }
    ASSERT_TRUE(r.GetIndexFile(uint8_t(indexNo))->GetIsOpen()) << c.Name;
    const int64_t readBefore = f.Manager.GetBytesRead();
    EXPECT_EQ(WalkIndex(r, uint8_t(indexNo)), model) << c.Name;
    EXPECT_EQ(f.Manager.GetBytesRead(), readBefore) << c.Name;
    EXPECT_EQ(r.ReadLocks + r.WriteLocks, 0) << c.Name;
  }
}

TEST_F(Rebuild, ADuplicateInAUniqueIndexFailsWith30AfterAllKeysAreIn) {
  TTestRelation& r = MakeTable(F, {5, 3, 9, 3, 1});
  std::vector<std::pair<int32_t, int32_t>> calls;
  const int16_t result = r.AddIndex("Unique", "Key", true, 0, [&](int32_t d, int32_t t) {
    calls.emplace_back(d, t);
    return int16_t(0);
  });
  EXPECT_EQ(result, -30);
  EXPECT_EQ(F.Services->GetLastErrorNumber(), -30);
  EXPECT_EQ(F.Services->GetLastErrorDetail(), "Key");
  // Every key was read and inserted before the check.
  EXPECT_EQ(calls.back(), std::make_pair(10, 10));
  // The new index is taken away again, file and all.
  EXPECT_EQ(r.GetIndexNo("Unique"), -6);
  EXPECT_FALSE(F.Fs.FileExists(F.Directory + "Keys!Unique.ind"));
  EXPECT_EQ(r.ReadLocks + r.WriteLocks, 0);

  // Refreshing a unique index that meets a duplicate leaves it closed and
  // marked bad.
  TTestRelation& s = MakeTable(F, {1, 2, 3});
  const int16_t unique = s.AddIndex("Unique", "Key", true, 0, nullptr);
  ASSERT_GE(unique, 0);
  std::vector<uint8_t> rec = s.NewRecord();
  s.SetInt32(rec, 1, false, 2);
  s.Add(rec);
  EXPECT_EQ(s.ErzeugeIndexFile(uint8_t(unique), 0, true, nullptr), -30);
  EXPECT_FALSE(s.GetIndexFile(uint8_t(unique))->GetIsOpen());
  EXPECT_EQ(s.GetIndexFile(uint8_t(unique))->GetBTree().GetStatus(), 1);
}

TEST_F(Rebuild, ARecordThatCannotBeReadFailsWithError2) {
  TTestRelation& r = MakeTable(F, {4, 2, 8, 6});
  r.FailReadAt = 3;
  EXPECT_EQ(r.AddIndex("ByKey", "Key", false, 0, nullptr), -2);
  EXPECT_EQ(F.Services->GetLastErrorNumber(), -2);
  EXPECT_EQ(r.GetIndexNo("ByKey"), -6);
  EXPECT_EQ(r.ReadLocks + r.WriteLocks, 0);
}

TEST_F(Rebuild, ALockNotGrantedIsReturnedWithTheTableName) {
  TTestRelation& r = MakeTable(F, {1, 2});
  const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  F.Services->ClearLastError();
  r.LockFailure = -47;
  EXPECT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), -47);
  r.LockFailure = 0;
  EXPECT_EQ(r.ReadLocks + r.WriteLocks, 0);
}

TEST_F(Rebuild, AVectorThatNoLongerFitsIsRefusedWith28WithoutTouchingTheFile) {
  TTestRelation& r = MakeTable(F, {1, 2, 3});
  const int16_t indexNo = r.AddIndex("ByName", "Name", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  const auto before = WalkIndex(r, uint8_t(indexNo));
  // The column changes under the index: its key no longer fits the column.
  r.GetColumnDef(2)->ColumnType = bctWideString;
  EXPECT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), -28);
  EXPECT_EQ(F.Services->GetLastErrorNumber(), -28);
  r.GetColumnDef(2)->ColumnType = bctString;
  EXPECT_EQ(WalkIndex(r, uint8_t(indexNo)), before);
}

TEST_F(Rebuild, AnExceptionGivesBackTheSorterTheStackAndTheLocks) {
  TTestRelation& r = MakeTable(F, {3, 1, 2, 5, 4});
  const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
  ASSERT_GE(indexNo, 0);
  TBmxSorter& sorter = F.Services->GetSorter();
  TBmxStack& stack = F.Services->GetStack();
  // An enclosing sort with an element of its own must come back intact.
  sorter.InitSort();
  const int32_t element = 77;
  sorter.ToSort(&element, 4);
  sorter.SetRunSize(1234);
  const auto position = stack.GetStackPosition();
  r.ThrowReadAt = 4;
  EXPECT_THROW(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), std::runtime_error);
  EXPECT_EQ(stack.GetStackPosition(), position);
  EXPECT_EQ(sorter.GetRunSize(), 1234);
  EXPECT_EQ(r.ReadLocks, 0);
  EXPECT_EQ(r.WriteLocks, 0);
  sorter.SortStart([](const void*, const void*, void*, bool&) { return false; });
  int32_t back = 0;
  sorter.FromSort(&back);
  EXPECT_EQ(back, 77);
  sorter.ExitSort();
  EXPECT_TRUE(stack.IsEmpty());
}

// FNV-1a over a file's bytes as the file system holds them.
uint64_t FileDigest(testing::TTableFixture& f, const std::string& name) {
  const int32_t h = f.Fs.OpenFile(name, 0);
  if (h < 0) return 0;
  std::vector<uint8_t> bytes(std::size_t(f.Fs.GetFileSize(h)));
  const bool read = f.Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size());
  f.Fs.CloseFile(h);
  if (!read) return 0;
  uint64_t digest = 14695981039346656037ull;
  for (uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
  return digest ^ bytes.size();
}

// A built index file is the same, byte for byte, however its keys are
// sorted on the way: made anew and refreshed in place, over integers with
// ties, a unique index, texts in the collation's order (small and capital
// letters, umlauts, the sharp s, carets), a descending text, columns with
// nulls, an empty table, and more keys than one sorted run with the runs
// waiting in a temporary file. The digests are those of the files the
// first rebuild made over the same records.
TEST(RebuildLarge, TheIndexFileKeepsItsBytesForTheSameRecords) {
  int32_t runKeys = 0;
  {
    TTableFixture f;
    TTestRelation& r = MakeTable(f, {1});
    const int16_t indexNo = r.AddIndex("ByKey", "Key", false, 0, nullptr);
    ASSERT_GE(indexNo, 0);
    runKeys = 200 * r.GetIndexFile(uint8_t(indexNo))->GetBTree().GetM();
  }
  struct Case {
    const char* Name;
    int32_t Records;
    const char* Definition;
    bool Unique;
    bool Nulls;
    int32_t CacheKilobytes;
    uint64_t Digest;  // of the file made anew, and of the same file refreshed
  } cases[] = {
      {"integers with ties", 3000, "Key", false, false, 4096,
       0xe469eb9295ff3496ull},
      {"unique integers", 3000, "Key", true, false, 4096,
       0x12ca3e2fd17d2625ull},
      {"texts in the collation's order", 3000, "Name", false, false, 4096,
       0x8c84e3c2820f62fbull},
      {"a descending text, then an integer", 3000, "-Name, Key", false, false, 4096,
       0x35032fcb1f9643f9ull},
      {"columns with nulls", 3000, "Name, -Key", false, true, 4096,
       0x7f4482f046fee71aull},
      {"an empty table", 0, "Name, Key", false, false, 4096,
       0x070aa3f16d44271bull},
      // Two and a half runs of keys.
      {"more keys than one run, the runs in a file", -1, "Name, Key", false, false, 16,
       0x945a4649f9ad4f17ull},
  };
  const char* const pieces[] = {"a", "A", "b", "Z", "\xe4", "\xc4", "\xdf", "ss", "^", "o", "O", "zz", " ", "0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t records = c.Records >= 0 ? c.Records : 2 * runKeys + runKeys / 2;
    TTableFixture f;
    f.SetCacheKilobytes(c.CacheKilobytes);
    const uint32_t nullable = c.Nulls ? cdfMayBeNull : 0;
    TTestRelation& r =
        f.AddRelation("Rows", 5, {{"Key", bctLongInt, 0, nullable}, {"Name", bctString, 12, nullable}});
    std::mt19937 rng(uint32_t(records) * 31u + uint32_t(std::strlen(c.Definition)));
    for (int32_t i = 0; i < records; ++i) {
      std::vector<uint8_t> rec = r.NewRecord();
      const int32_t key = c.Unique ? (i * 7919) % 1000003 : int32_t(rng() % 500);
      r.SetInt32(rec, 1, c.Nulls && rng() % 7 == 0, key);
      std::string name;
      for (uint32_t n = 1 + rng() % 4; n > 0; --n) name += pieces[rng() % std::size(pieces)];
      r.SetAnsiString(rec, 2, c.Nulls && rng() % 5 == 0, name.substr(0, 12));
      r.Add(rec);
    }
    const int16_t indexNo = r.AddIndex("ByRows", c.Definition, c.Unique, 0, nullptr);
    ASSERT_GE(indexNo, 0);
    TBmxIndexFile& index = *r.GetIndexFile(uint8_t(indexNo));
    const uint64_t made = FileDigest(f, index.GetIndexFileName());
    ASSERT_EQ(r.ErzeugeIndexFile(uint8_t(indexNo), 0, true, nullptr), 0);
    const uint64_t refreshed = FileDigest(f, index.GetIndexFileName());
    EXPECT_EQ(made, c.Digest);
    EXPECT_EQ(refreshed, c.Digest);
    int32_t count = 0, errors = 0;
    index.GetBTree().Check(count, errors);
    EXPECT_EQ(count, records);
    EXPECT_EQ(errors, 0);
  }
}

}  // namespace
}  // namespace brenmox
