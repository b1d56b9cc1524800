// Inside a transaction an index that refuses no equal keys holds the keys
// of new records back and puts them into its tree in runs, in its order.
// The index then holds what one insert per key leaves, every reader and
// writer of the transaction sees the keys, a rollback takes them back, and
// a failure on the way fails the call that met it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

constexpr uint16_t kHeldExclusive = 15 | bmxtable::RightExclusive;

// 1 Id, 2 Code, 3 Name, 4 Big, 5 Ratio.
const std::vector<TTableColumn> kHeldColumns = {{"Id", bctLongInt},
                                            {"Code", bctLongInt, 0, cdfMayBeNull},
                                            {"Name", bctString, 12, cdfMayBeNull},
                                            {"Big", bctHugeInt, 0, cdfMayBeNull},
                                            {"Ratio", bctFloat, 0, cdfMayBeNull}};

// The table's unique key first (its keys go in at once), then indexes of
// integers and texts, ascending and descending, one item and several.
const std::vector<std::pair<const char*, const char*>> kHeldIndexes = {
    {"ById", "Id"}, {"ByCode", "Code"}, {"ByName", "Name"}, {"ByBigDown", "-Big"}, {"ByNameCode", "Name,-Code"},
    {"ByRatio", "Ratio"}};

// Row i, in an order far from any index's: values that repeat, nulls now
// and then.
void FillHeldRow(TBmxTable& t, std::vector<uint8_t>& record, int32_t i) {
  ASSERT_EQ(t.InitRecord(record), 0);
  const int32_t mixed = int32_t((uint32_t(i) * 2654435761u) >> 8);
  t.SetInt32(record, 1, false, i);
  t.SetInt32(record, 2, i % 17 == 0, mixed % 701);
  static const char* names[] = {"alpha", "Alpha", "b^c", "", "zeta", "m\xFCller", "a^b^c", "omega"};
  t.SetAnsiString(record, 3, i % 23 == 0, names[mixed % 8] + std::to_string(mixed % 53));
  t.SetInt64(record, 4, i % 19 == 0, (int64_t(mixed % 997) << 33) - 7 * i);
  t.SetDouble(record, 5, i % 29 == 0, (mixed % 409) * 0.25 - 40);
}

// Every key of every index in its order, the key count and the uniqueness
// flag each index keeps.
struct THeldIndexContents {
  std::vector<std::vector<uint8_t>> Keys;
  std::vector<int32_t> Counts;
  std::vector<bool> Unique;
  friend bool operator==(const THeldIndexContents&, const THeldIndexContents&) = default;
};

THeldIndexContents HeldContentsOf(TBmxTable& t) {
  THeldIndexContents c;
  for (int16_t n = t.GetFirstIndexNo(); n <= t.GetLastIndexNo(); ++n) {
    EXPECT_TRUE(t.CheckIndexOpen(uint8_t(n), true));
    TBmxIndexFile& index = *t.GetIndexFile(uint8_t(n));
    std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
    std::vector<uint8_t> all;
    for (int16_t r = t.FindFirstIndexInfo(uint8_t(n), key.data()); r == 0;
         r = t.FindNextIndexInfo(uint8_t(n), key.data()))
      all.insert(all.end(), key.begin(), key.end());
    c.Keys.push_back(all);
    c.Counts.push_back(index.GetItemCount());
    c.Unique.push_back(index.GetIsUnique());
  }
  return c;
}

std::vector<std::string> HeldCheckFindings(TEngineSession& s, TBmxTable& t) {
  testing::TTestRelation report(s.Services.get(), s.Manager, s.Session, "CheckResults", 5,
                                {{"TableName", bctString, 40},
                                 {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                 {"ObjectName", bctString, 40},
                                 {"Severity", bctByte},
                                 {"Description", bctString, 255}},
                                s.Directory);
  EXPECT_EQ(t.Check(&report), 0);
  std::vector<std::string> rows;
  for (auto& r : report.Records) {
    std::string text;
    report.GetAnsiString(r, 5, text);
    rows.push_back(text);
  }
  return rows;
}

// The same rows appended one insert per key (no transaction) and inside a
// transaction, with a cache small enough for many runs and with one that
// holds every key until the commit: after the commit, and in the next
// session, every index holds the same keys in the same order, with the
// same count and uniqueness flag, and the check finds nothing.
TEST(HeldKeys, AppendsInATransactionLeaveTheKeysOfOneInsertPerKey) {
  struct TCase {
    int16_t Level;
    int32_t CacheKilobytes;
    int32_t Rows;
  };
  const TCase cases[] = {{5, 64, 3000}, {5, 4096, 3000}, {3, 64, 2000}, {4, 256, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + ", cache " + std::to_string(c.CacheKilobytes) + " KiB, " +
                 std::to_string(c.Rows) + " rows");
    TMrvMemoryFileSystem fs;
    THeldIndexContents contents[2];
    for (const bool transaction : {false, true}) {
      const std::string dir = "\\held" + std::to_string(c.Level) + "_" + std::to_string(c.CacheKilobytes) +
                              (transaction ? "t" : "o") + "\\";
      fs.ForcePath(dir);
      {
        TEngineSession s(fs, dir, 1, nullptr, c.CacheKilobytes);
        ASSERT_EQ(s.Create("t", c.Level, kHeldColumns), 0);
        TBmxTable* t = s.Open("t", kHeldExclusive);
        ASSERT_NE(t, nullptr);
        for (std::size_t i = 0; i < kHeldIndexes.size(); ++i)
          ASSERT_GE(t->CreateIndex(kHeldIndexes[i].first, kHeldIndexes[i].second, i == 0, 0, nullptr), 0);
        // A few rows before: the runs go into a tree that has keys.
        std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
        for (int32_t i = 1; i <= 7; ++i) {
          ASSERT_NO_FATAL_FAILURE(FillHeldRow(*t, record, c.Rows + i));
          ASSERT_GT(t->AppendRecord(record, nullptr), 0);
        }
        if (transaction) {
          s.Services->SetIsolationLevel(tilReadCommited);
        } else {
          ASSERT_EQ(t->WaitWrite(), 0);
        }
        for (int32_t i = 1; i <= c.Rows; ++i) {
          ASSERT_NO_FATAL_FAILURE(FillHeldRow(*t, record, i));
          ASSERT_GT(t->AppendRecord(record, nullptr), 0) << i;
        }
        if (transaction) {
          ASSERT_EQ(t->CommitModifications(), 0);
          s.Services->SetIsolationLevel(tilNone);
        } else {
          ASSERT_EQ(t->EndWrite(), 0);
        }
        contents[transaction] = HeldContentsOf(*t);
        EXPECT_EQ(HeldCheckFindings(s, *t), std::vector<std::string>());
        s.Close(t);
      }
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("t", kHeldExclusive);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(HeldContentsOf(*t), contents[transaction]);
      next.Close(t);
    }
    ASSERT_EQ(contents[0].Keys.size(), kHeldIndexes.size());
    for (std::size_t n = 0; n < kHeldIndexes.size(); ++n) {
      EXPECT_EQ(contents[1].Keys[n], contents[0].Keys[n]) << kHeldIndexes[n].first;
      EXPECT_EQ(contents[1].Counts[n], c.Rows + 7) << kHeldIndexes[n].first;
    }
    EXPECT_EQ(contents[1], contents[0]);
  }
}

// Inside the transaction, whatever meets the index after appends whose keys
// are held (a search, a delete of a row just appended or of an old one, a
// change of a row, a flush in the middle) finds every key; a rollback,
// whether keys are held at its start or not, leaves the rows and indexes of
// before, and a commit those of after, in this session and the next.
TEST(HeldKeys, EveryPathOfTheTransactionSeesTheHeldKeysAndARollbackTakesThemBack) {
  struct TCase {
    const char* Name;
    bool Commit;
    bool FlushInTheMiddle;
  };
  const TCase cases[] = {{"rollback", false, false},
                         {"rollback after a flush", false, true},
                         {"commit", true, false},
                         {"commit after a flush", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMrvMemoryFileSystem fs;
    const std::string dir = "\\seen" + std::to_string(&c - cases) + "\\";
    ASSERT_EQ(testing::MakePlainTable(fs, dir, 800), 0);
    testing::TPlainRows before, after;
    {
      TEngineSession s(fs, dir, 1, nullptr, 64);
      TBmxTable* t = s.Open("p", kHeldExclusive);
      ASSERT_NE(t, nullptr);
      before = testing::PlainRows(*t);
      s.Services->SetIsolationLevel(tilReadCommited);
      std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
      const auto append = [&](int32_t from, int32_t to) {
        for (int32_t code = from; code <= to; ++code) {
          ASSERT_EQ(t->InitRecord(record), 0);
          t->SetInt32(record, 2, false, code);
          t->SetAnsiString(record, 3, false, testing::PlainName(code * 3));
          ASSERT_GT(t->AppendRecord(record, nullptr), 0);
        }
      };
      ASSERT_NO_FATAL_FAILURE(append(1001, 1300));
      // The last row appended, whose key waits with the others, goes.
      ASSERT_EQ(t->DeleteRecord(record, t->GetRecordCount()), 0);
      ASSERT_NO_FATAL_FAILURE(append(1301, 1400));
      // A row of before goes: the last one moves into its number.
      ASSERT_EQ(t->DeleteRecord(record, 17), 0);
      ASSERT_NO_FATAL_FAILURE(append(1401, 1500));
      // A row changes its name (and its key in the index that holds keys).
      std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
      ASSERT_EQ(t->ReadRecord(5, old), 0);
      record = old;
      t->SetAnsiString(record, 3, false, "renamed");
      ASSERT_EQ(t->ReplaceRecord(old, record, nullptr, 5), 0);
      ASSERT_NO_FATAL_FAILURE(append(1501, 1600));
      if (c.FlushInTheMiddle) ASSERT_EQ(t->Flush(false), 0);
      ASSERT_NO_FATAL_FAILURE(append(1601, 1700));
      const testing::TPlainRows during = testing::PlainRows(*t);
      EXPECT_EQ(during.size(), before.size() + 698);
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, during));
      // Keys held again at the end of the transaction.
      ASSERT_NO_FATAL_FAILURE(append(1701, 1800));
      if (c.Commit) {
        ASSERT_EQ(t->CommitModifications(), 0);
        after = testing::PlainRows(*t);
        EXPECT_EQ(after.size(), during.size() + 100);
      } else {
        ASSERT_EQ(t->UndoModifications(), 0);
        after = before;
      }
      s.Services->SetIsolationLevel(tilNone);
      EXPECT_EQ(testing::PlainRows(*t), after);
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
      EXPECT_EQ(HeldCheckFindings(s, *t), std::vector<std::string>());
      s.Close(t);
    }
    TEngineSession next(fs, dir);
    TBmxTable* t = next.Open("p", kHeldExclusive);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(testing::PlainRows(*t), after);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
    EXPECT_EQ(HeldCheckFindings(next, *t), std::vector<std::string>());
    next.Close(t);
  }
}

// A file system whose read number `FailAt` fails; every other read works.
class HeldReadFailFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FailAt = -1;
  int32_t Reads = 0;
  bool Failed = false;
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override {
    if (Reads++ == FailAt) {
      Failed = true;
      return -1;
    }
    return TMrvMemoryFileSystem::FileRead(handle, position, buffer, count);
  }
};

// Whichever read fails while the held keys go into a tree much larger than
// the cache (at the commit, or at a run that fills), the call that meets
// it fails, never reports success; the transaction then rolls back to the
// rows and indexes of before, in this session and the next.
TEST(HeldKeys, AReadThatFailsWhileTheKeysGoInFailsItsCallAndTheTransactionRollsBack) {
  constexpr int32_t kAppended = 1000;
  int32_t failedAppends = 0, failedCommits = 0;
  for (int32_t stop = 0;; ++stop) {
    SCOPED_TRACE("read " + std::to_string(stop));
    HeldReadFailFileSystem fs;
    const std::string dir = "\\heldfail" + std::to_string(stop) + "\\";
    ASSERT_EQ(testing::MakePlainTable(fs, dir, 2000), 0);
    testing::TPlainRows before;
    int16_t outcome = 0;
    {
      TEngineSession s(fs, dir, 1, nullptr, 64);
      TBmxTable* t = s.Open("p", kHeldExclusive);
      ASSERT_NE(t, nullptr);
      t->SetEarlyReleaseOdds(0);
      before = testing::PlainRows(*t);
      ASSERT_TRUE(testing::PlainIndexesAgree(*t, before));
      s.Services->SetIsolationLevel(tilReadCommited);
      std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
      fs.Reads = 0;
      fs.FailAt = stop;
      for (int32_t code = 5001; code <= 5000 + kAppended && outcome >= 0; ++code) {
        ASSERT_EQ(t->InitRecord(record), 0);
        t->SetInt32(record, 2, false, code);
        t->SetAnsiString(record, 3, false, testing::PlainName(code * 3));
        outcome = std::min<int32_t>(t->AppendRecord(record, nullptr), 0);
        if (outcome < 0) ++failedAppends;
      }
      if (outcome >= 0) {
        outcome = t->CommitModifications();
        if (outcome < 0) ++failedCommits;
      }
      fs.FailAt = -1;
      const bool failed = fs.Failed;
      if (!failed) {
        EXPECT_EQ(outcome, 0);
      } else if (outcome < 0) {
        EXPECT_EQ(t->UndoModifications(), 0);
        EXPECT_EQ(testing::PlainRows(*t), before);
        EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
      } else {
        // A read the cache needed again later: the transaction went through.
        EXPECT_EQ(testing::PlainRows(*t).size(), before.size() + kAppended);
      }
      s.Services->SetIsolationLevel(tilNone);
      EXPECT_EQ(HeldCheckFindings(s, *t), std::vector<std::string>());
      s.Close(t);
      if (!failed) break;
    }
    TEngineSession next(fs, dir);
    TBmxTable* t = next.Open("p", kHeldExclusive);
    ASSERT_NE(t, nullptr);
    const testing::TPlainRows rows = testing::PlainRows(*t);
    EXPECT_EQ(rows.size(), outcome < 0 ? before.size() : before.size() + kAppended);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, rows));
    next.Close(t);
    ASSERT_LT(stop, 3000);
  }
  // Both the runs that fill on the way and the commit met failures.
  EXPECT_GT(failedAppends, 0);
  EXPECT_GT(failedCommits, 0);
}

}  // namespace
}  // namespace brenmox
