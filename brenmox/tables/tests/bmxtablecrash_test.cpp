// A table whose writer dies at any write, inside a transaction or outside
// one, is found by the next opener in a state it had: before the changes
// or after them, with indexes and chains that agree with the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablejournal.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/lasterror.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// The in-memory file system of a process that dies at a write: the write
// that dies gets half of its bytes into the file, and from then on nothing
// reaches the files any more.
class DyingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t WritesLeft = -1;  // -1: never dies
  bool Dead = false;

  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Dead) return -1;
    if (WritesLeft == 0) {
      Dead = true;
      TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    if (WritesLeft > 0) --WritesLeft;
    return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (Step()) TMrvMemoryFileSystem::SetFileSize(handle, size);
  }
  int32_t CreateFile(std::string_view name) override {
    if (Dead) {
      SetLastError(platform::ERROR_GEN_FAILURE);  // a disk error, not a race to wait out
      return -1;
    }
    return TMrvMemoryFileSystem::CreateFile(name);
  }
  bool DeleteFile(std::string_view name) override { return Step() && TMrvMemoryFileSystem::DeleteFile(name); }
  bool RenameFile(std::string_view a, std::string_view b) override {
    return Step() && TMrvMemoryFileSystem::RenameFile(a, b);
  }

private:
  // A change other than a write counts as one and can be where it dies.
  bool Step() {
    if (Dead) return false;
    if (WritesLeft == 0) {
      Dead = true;
      return false;
    }
    if (WritesLeft > 0) --WritesLeft;
    return true;
  }
};

const std::vector<TTableColumn> kColumns = {
    {"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Note", 7}, {"Data", 11}};

struct TRow {
  int32_t Code = 0;
  std::string Name, Note, Data;
  friend bool operator==(const TRow&, const TRow&) = default;
};

TRow RowOf(int32_t i) {
  return TRow{i, "name" + std::to_string(i % 7), "note " + std::to_string(i) + std::string(std::size_t(i * 13), 'n'),
              std::string(std::size_t(200 + i * 37), char('A' + i % 26))};
}

void Put(TBmxTable& t, std::vector<uint8_t>& record, const TRow& row, TBmxBlobDataList& blobs) {
  t.SetInt32(record, 2, false, row.Code);
  t.SetAnsiString(record, 3, false, row.Name);
  blobs = {{4, row.Note, u""}, {5, row.Data, u""}};
}

int16_t Append(TBmxTable& t, const TRow& row) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  if (t.InitRecord(record) < 0) return -1;
  TBmxBlobDataList blobs;
  Put(t, record, row, blobs);
  return t.AppendRecord(record, &blobs);
}

int16_t Replace(TBmxTable& t, int32_t n, const TRow& row) {
  std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
  if (t.ReadRecord(n, old) < 0) return -1;
  std::vector<uint8_t> record = old;
  TBmxBlobDataList blobs;
  Put(t, record, row, blobs);
  return t.ReplaceRecord(old, record, &blobs, n);
}

int16_t Delete(TBmxTable& t, int32_t n) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  return t.DeleteRecord(record, n);
}

std::vector<TRow> Rows(TBmxTable& t) {
  std::vector<TRow> rows;
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
    TRow row;
    EXPECT_EQ(t.ReadRecord(n, record), 0);
    t.GetInt32(record, 2, row.Code);
    t.GetAnsiString(record, 3, row.Name);
    EXPECT_GE(t.ReadMemoString(record, 4, row.Note, -1, false), 0);
    EXPECT_GE(t.ReadBlobData(record, 5, row.Data), 0);
    rows.push_back(row);
  }
  return rows;
}

// The rows in the order of index 1 (unique over Code) agree with the
// records: every record once, codes ascending.
void ExpectIndexAgrees(TBmxTable& t, const std::vector<TRow>& rows) {
  ASSERT_TRUE(t.CheckIndexOpen(1, true));
  std::vector<uint8_t> key(std::size_t(t.GetIndexFile(1)->GetStoredKeySize()), 0);
  std::vector<int32_t> codes;
  std::vector<int32_t> seen;
  for (int16_t r = t.FindFirstIndexInfo(1, key.data()); r == 0; r = t.FindNextIndexInfo(1, key.data())) {
    const int32_t n = GetKeyRecordNo(key.data());
    ASSERT_TRUE(n >= 1 && n <= int32_t(rows.size()));
    codes.push_back(rows[std::size_t(n) - 1].Code);
    seen.push_back(n);
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int32_t(i + 1));
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
}

// The same for index 2 (over Name, equal names allowed), whose keys a
// transaction puts in by runs.
void ExpectNameIndexAgrees(TBmxTable& t, const std::vector<TRow>& rows) {
  ASSERT_TRUE(t.CheckIndexOpen(2, true));
  std::vector<uint8_t> key(std::size_t(t.GetIndexFile(2)->GetStoredKeySize()), 0);
  std::vector<std::string> names;
  std::vector<int32_t> seen;
  for (int16_t r = t.FindFirstIndexInfo(2, key.data()); r == 0; r = t.FindNextIndexInfo(2, key.data())) {
    const int32_t n = GetKeyRecordNo(key.data());
    ASSERT_TRUE(n >= 1 && n <= int32_t(rows.size()));
    names.push_back(rows[std::size_t(n) - 1].Name);
    seen.push_back(n);
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int32_t(i + 1));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

std::vector<std::string> CheckFindings(TEngineSession& s, TBmxTable& t) {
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

// What the writer does: changes with memo and blob values, a flush in the
// middle, and with `transaction` all of it in one transaction that commits.
// Without one the changes run under one write lock, as the rows of one
// statement do, and are written when it ends (each change on its own would
// be written as it returns).
void Work(TEngineSession& s, bool transaction) {
  TBmxTable* t = s.Open("c", kExclusive);
  if (!t) return;
  t->SetEarlyReleaseOdds(0);
  if (transaction) s.Services->SetIsolationLevel(tilReadCommited);
  if (!transaction && t->WaitWrite() < 0) return;
  Replace(*t, 5, RowOf(105));
  Append(*t, RowOf(201));
  Delete(*t, 2);
  Append(*t, RowOf(202));
  // Inside a transaction a flush in the middle writes its redo entries;
  // outside one every flush is a state of its own.
  if (transaction) t->Flush(false);
  Replace(*t, 10, RowOf(110));
  Delete(*t, 7);
  Append(*t, RowOf(203));
  Delete(*t, t->GetRecordCount());
  if (transaction) {
    t->CommitModifications();
    s.Services->SetIsolationLevel(tilNone);
  } else {
    t->EndWrite();
  }
  s.Close(t);
}

// Sets up the table, lets the writer work on a file system that dies at
// write `stop` (-1: never) and opens the table again: the rows found, and
// whether the writer died.
std::vector<TRow> RunUntil(int32_t stop, bool transaction, bool& died, std::vector<TRow>* before = nullptr) {
  DyingFileSystem fs;
  static int counter = 0;
  const std::string dir = "\\crash" + std::to_string(++counter) + "\\";
  fs.ForcePath(dir);
  {
    TEngineSession s(fs, dir);
    EXPECT_EQ(s.Create("c", 5, kColumns), 0);
    TBmxTable* t = s.Open("c", kExclusive);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    EXPECT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
    EXPECT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 2);
    for (int32_t i = 1; i <= 12; ++i) EXPECT_GT(Append(*t, RowOf(i)), 0);
    if (before) *before = Rows(*t);
    s.Close(t);
  }
  fs.WritesLeft = stop;
  {
    TEngineSession writer(fs, dir);
    Work(writer, transaction);
  }
  died = fs.Dead;
  fs.Dead = false;
  fs.WritesLeft = -1;
  TEngineSession next(fs, dir);
  TBmxTable* t = next.Open("c", kExclusive);
  EXPECT_NE(t, nullptr) << "write " << stop << ": " << next.Services->GetLastErrorMsg();
  if (!t) return {};
  const std::vector<TRow> rows = Rows(*t);
  ExpectIndexAgrees(*t, rows);
  ExpectNameIndexAgrees(*t, rows);
  EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>()) << "write " << stop;
  EXPECT_FALSE(fs.FileExists(dir + "c.tra")) << "write " << stop;
  EXPECT_FALSE(fs.FileExists(dir + "c.jnl")) << "write " << stop;
  return rows;
}

class TableCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(TableCrashTest, AWriterDyingAtAnyWriteLeavesTheStateBeforeOrAfter) {
  const bool transaction = GetParam();
  bool died = false;
  std::vector<TRow> before;
  const std::vector<TRow> after = RunUntil(-1, transaction, died, &before);
  ASSERT_FALSE(died);
  ASSERT_NE(after, before);
  int32_t sawBefore = 0, sawAfter = 0;
  for (int32_t stop = 0;; ++stop) {
    const std::vector<TRow> rows = RunUntil(stop, transaction, died);
    const bool isBefore = rows == before;
    const bool isAfter = rows == after;
    EXPECT_TRUE(isBefore || isAfter) << "write " << stop << " left " << rows.size() << " records";
    sawBefore += isBefore;
    sawAfter += isAfter;
    if (!died) break;
    ASSERT_LT(stop, 3000);
  }
  EXPECT_GT(sawBefore, 0);
  EXPECT_GT(sawAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(InsideAndOutsideATransaction, TableCrashTest, ::testing::Bool());

// A batch of rows that make no keys goes to the data file as records
// first and the record count after them. With a cache far smaller than the
// batch the records' pages are written out long before the count is; a
// writer dying at any write, there or in the flush, leaves the table with
// the rows of before or those of after, never a count the records miss.
std::vector<std::pair<int32_t, std::string>> BatchRows(TBmxTable& t) {
  std::vector<std::pair<int32_t, std::string>> rows;
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
    int32_t code = 0;
    std::string name;
    EXPECT_EQ(t.ReadRecord(n, record), 0);
    t.GetInt32(record, 1, code);
    t.GetAnsiString(record, 2, name);
    rows.emplace_back(code, name);
  }
  return rows;
}

// `indexed`: the table has an index on Code that takes equal keys and is
// empty when the batch comes, so that the batch is written whole and the
// index loaded from its keys at once; the index must then hold a key for
// every row there is.
std::vector<std::pair<int32_t, std::string>> BatchUntil(int32_t stop, bool& died, bool indexed = false) {
  DyingFileSystem fs;
  static int counter = 0;
  const std::string dir = "\\batch" + std::to_string(++counter) + "\\";
  fs.ForcePath(dir);
  const auto fill = [](TBmxTable& t, int32_t from, int32_t to) {
    std::vector<uint8_t> rows, record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t i = from; i <= to; ++i) {
      t.InitRecord(record);
      t.SetInt32(record, 1, false, i * 7);
      t.SetAnsiString(record, 2, false, "row " + std::to_string(i));
      rows.insert(rows.end(), record.begin(), record.end());
    }
    return t.AppendRecords(rows);
  };
  {
    TEngineSession s(fs, dir);
    EXPECT_EQ(s.Create("b", 3, {{"Code", 16}, {"Name", 1, 20}}), 0);
    TBmxTable* t = s.Open("b", kExclusive);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    if (indexed) {
      EXPECT_GE(t->CreateIndex("ByCode", "Code", false, 0, nullptr), 0);
    } else {
      EXPECT_EQ(t->GetLastIndexNo(), -1);
      EXPECT_EQ(fill(*t, 1, 12), 12);
    }
    s.Close(t);
  }
  fs.WritesLeft = stop;
  {
    TEngineSession writer(fs, dir);
    // 16 KiB of cache for 3,000 rows of about 30 bytes.
    writer.Manager->UnregisterClient(writer.Session, 4096 - 16);
    TBmxTable* t = writer.Open("b", kExclusive);
    if (t) {
      fill(*t, indexed ? 1 : 13, 3012);
      t->Flush(true);
      writer.Close(t);
    }
  }
  died = fs.Dead;
  fs.Dead = false;
  fs.WritesLeft = -1;
  TEngineSession next(fs, dir);
  TBmxTable* t = next.Open("b", kExclusive);
  EXPECT_NE(t, nullptr) << "write " << stop << ": " << next.Services->GetLastErrorMsg();
  if (t && indexed) {
    EXPECT_EQ(t->GetFirstIndexNo(), t->GetLastIndexNo()) << "write " << stop;
    TBmxIndexFile* index =
        t->GetLastIndexNo() >= 0 && t->CheckIndexOpen(uint8_t(t->GetLastIndexNo()), true)
            ? t->GetIndexFile(uint8_t(t->GetLastIndexNo()))
            : nullptr;
    EXPECT_NE(index, nullptr) << "write " << stop;
    if (index) {
      int32_t keys = 0, disorder = 0;
      index->GetBTree().Check(keys, disorder);
      EXPECT_EQ(keys, t->GetRecordCount()) << "write " << stop;
      EXPECT_EQ(disorder, 0) << "write " << stop;
      EXPECT_EQ(index->GetItemCount(), t->GetRecordCount()) << "write " << stop;
    }
  }
  return t ? BatchRows(*t) : std::vector<std::pair<int32_t, std::string>>();
}

TEST(BatchAppendCrash, AWriterDyingBetweenTheRecordsAndTheirCountLeavesTheRowsOfBeforeOrAfter) {
  std::vector<std::pair<int32_t, std::string>> expected;
  for (int32_t i = 1; i <= 3012; ++i) expected.emplace_back(i * 7, "row " + std::to_string(i));
  const std::vector<std::pair<int32_t, std::string>> before(expected.begin(), expected.begin() + 12);
  bool died = false;
  ASSERT_EQ(BatchUntil(-1, died), expected);
  ASSERT_FALSE(died);
  int32_t sawBefore = 0, sawAfter = 0;
  for (int32_t stop = 0;; ++stop) {
    const auto rows = BatchUntil(stop, died);
    const bool isBefore = rows == before, isAfter = rows == expected;
    EXPECT_TRUE(isBefore || isAfter) << "write " << stop << " left " << rows.size() << " rows";
    sawBefore += isBefore;
    sawAfter += isAfter;
    if (!died) break;
    ASSERT_LT(stop, 3000);
  }
  // More writes than the flush makes: the records' pages went out first.
  EXPECT_GT(sawBefore, 10);
  EXPECT_GT(sawAfter, 0);
}

// The same batch into an empty table with an index that takes equal keys:
// the rows are written at once and the index loaded from their keys; a
// writer dying at any write leaves no rows, or all of them with every key.
TEST(BatchAppendCrash, AWriterDyingWhileABatchLoadsAnEmptyIndexLeavesNoRowsOrAllWithTheirKeys) {
  std::vector<std::pair<int32_t, std::string>> expected;
  for (int32_t i = 1; i <= 3012; ++i) expected.emplace_back(i * 7, "row " + std::to_string(i));
  bool died = false;
  ASSERT_EQ(BatchUntil(-1, died, true), expected);
  ASSERT_FALSE(died);
  int32_t sawBefore = 0, sawAfter = 0;
  for (int32_t stop = 0;; ++stop) {
    const auto rows = BatchUntil(stop, died, true);
    const bool isBefore = rows.empty(), isAfter = rows == expected;
    EXPECT_TRUE(isBefore || isAfter) << "write " << stop << " left " << rows.size() << " rows";
    sawBefore += isBefore;
    sawAfter += isAfter;
    if (!died) break;
    ASSERT_LT(stop, 3000);
  }
  EXPECT_GT(sawBefore, 10);
  EXPECT_GT(sawAfter, 0);
}

// A file system whose write number `FailAt` gets half of its bytes out and
// fails; every other write works.
class FailingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FailAt = -1;
  int32_t Writes = 0;
  bool Failed = false;
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Writes++ == FailAt) {
      Failed = true;
      TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  }
};

TEST(TableFlushFailure, AFlushWhoseWriteFailsHalfWayLeavesTheFilesAsTheyWereAndCanBeRepeated) {
  std::vector<TRow> expected;
  for (int32_t stop = 0;; ++stop) {
    FailingFileSystem fs;
    const std::string dir = "\\failing" + std::to_string(stop) + "\\";
    fs.ForcePath(dir);
    TEngineSession s(fs, dir);
    ASSERT_EQ(s.Create("c", 5, kColumns), 0);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    t->SetEarlyReleaseOdds(0);
    ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
    for (int32_t i = 1; i <= 12; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
    ASSERT_EQ(t->Flush(false), 0);
    // Under one write lock, as the rows of one statement: the changes stay
    // in the cache until the flush.
    ASSERT_EQ(t->WaitWrite(), 0);
    Replace(*t, 5, RowOf(105));
    Append(*t, RowOf(201));
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    t->DeleteRecord(record, 2);
    const std::vector<TRow> changed = Rows(*t);
    fs.Writes = 0;
    fs.FailAt = stop;
    const int16_t flushed = t->Flush(false);
    fs.FailAt = -1;
    if (!fs.Failed) {
      ASSERT_EQ(flushed, 0);
      t->EndWrite();
      break;
    }
    EXPECT_EQ(flushed, -3) << "write " << stop;
    // The cache still holds every change, and the next flush writes them.
    EXPECT_EQ(Rows(*t), changed);
    EXPECT_EQ(t->Flush(false), 0) << "write " << stop;
    EXPECT_EQ(t->EndWrite(), 0);
    s.Close(t);
    TEngineSession next(fs, dir);
    t = next.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Rows(*t), changed) << "write " << stop;
    ExpectIndexAgrees(*t, changed);
    EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>()) << "write " << stop;
    ASSERT_LT(stop, 500);
  }
}

// A file system whose read number `FailAt` fails; every other read works.
class FailingReadFileSystem : public TMrvMemoryFileSystem {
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

// A record's delete drops its keys and renumbers the moved record's keys
// index after index. Whichever read fails on the way, in the first index or
// the second, in the delete or in the renumbering, the delete either goes
// through or answers an error, and every index holds a key for every
// record, under its number, in order. Rows of a code and a name (few
// names, many ties); the indexes span many pages.
TEST(TableDeleteFailure, ADeleteWhoseReadFailsLeavesTheRecordsAndTheirKeysAsTheyWere) {
  const std::vector<TTableColumn> columns = {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}};
  using TPlainRow = std::pair<int32_t, std::string>;
  constexpr int32_t kRows = 3000;
  const auto rowOf = [](int32_t i) { return TPlainRow{(i * 7919) % 10007, "name" + std::to_string(i % 13)}; };
  const auto rowsOf = [](TBmxTable& t) {
    std::vector<TPlainRow> rows;
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
      TPlainRow row;
      EXPECT_EQ(t.ReadRecord(n, record), 0);
      t.GetInt32(record, 2, row.first);
      t.GetAnsiString(record, 3, row.second);
      rows.push_back(row);
    }
    return rows;
  };
  // Every record once in index n's walk, its rows in order by `less`.
  const auto expectIndexAgrees = [](TBmxTable& t, uint8_t n, const std::vector<TPlainRow>& rows, auto less) {
    std::vector<uint8_t> key(std::size_t(t.GetIndexFile(n)->GetStoredKeySize()), 0);
    std::vector<TPlainRow> walked;
    std::vector<int32_t> seen;
    for (int16_t r = t.FindFirstIndexInfo(n, key.data()); r == 0; r = t.FindNextIndexInfo(n, key.data())) {
      const int32_t record = GetKeyRecordNo(key.data());
      ASSERT_TRUE(record >= 1 && record <= int32_t(rows.size()));
      walked.push_back(rows[std::size_t(record) - 1]);
      seen.push_back(record);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int32_t> all(rows.size());
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(seen, all) << "index " << int(n);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(), less)) << "index " << int(n);
  };
  const auto byCode = [](const TPlainRow& a, const TPlainRow& b) { return a.first < b.first; };
  const auto byName = [](const TPlainRow& a, const TPlainRow& b) { return a.second < b.second; };
  std::map<int16_t, int32_t> outcomes;
  for (int32_t stop = 0;; ++stop) {
    SCOPED_TRACE("read " + std::to_string(stop));
    FailingReadFileSystem fs;
    const std::string dir = "\\readfail" + std::to_string(stop) + "\\";
    fs.ForcePath(dir);
    {
      TEngineSession s(fs, dir);
      ASSERT_EQ(s.Create("c", 5, columns), 0);
      TBmxTable* t = s.Open("c", kExclusive);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
      ASSERT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 2);
      std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
      ASSERT_EQ(t->WaitWrite(), 0);
      for (int32_t i = 1; i <= kRows; ++i) {
        ASSERT_EQ(t->InitRecord(record), 0);
        t->SetInt32(record, 2, false, rowOf(i).first);
        t->SetAnsiString(record, 3, false, rowOf(i).second);
        ASSERT_GT(t->AppendRecord(record, nullptr), 0);
      }
      ASSERT_EQ(t->EndWrite(), 0);
      ASSERT_EQ(t->Flush(false), 0);
      s.Close(t);
    }
    // Opened again, the index pages are read as the delete meets them. The
    // indexes are open and the write lock held before the failing read:
    // the delete's own work is what may fail, not the opening of an index
    // or the writing out when the lock ends.
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    t->SetEarlyReleaseOdds(0);
    ASSERT_EQ(t->WaitWrite(), 0);
    for (const uint8_t n : {uint8_t(1), uint8_t(2)}) {
      ASSERT_TRUE(t->CheckIndexOpen(n, true));
      std::vector<uint8_t> key(std::size_t(t->GetIndexFile(n)->GetStoredKeySize()), 0);
      ASSERT_EQ(t->FindFirstIndexInfo(n, key.data()), 0);
    }
    const std::vector<TPlainRow> rows = rowsOf(*t);
    fs.Reads = 0;
    fs.FailAt = stop;
    std::vector<uint8_t> scratch(std::size_t(t->GetRecordSize()), 0);
    const int16_t deleted = t->DeleteRecord(scratch, 1234);
    fs.FailAt = -1;
    std::vector<TPlainRow> expected = rows;
    if (deleted == 0) {
      expected[1233] = expected.back();
      expected.pop_back();
    }
    EXPECT_LE(deleted, 0);
    EXPECT_EQ(rowsOf(*t), expected);
    expectIndexAgrees(*t, 1, expected, byCode);
    expectIndexAgrees(*t, 2, expected, byName);
    EXPECT_EQ(t->EndWrite(), 0);
    ++outcomes[deleted];
    if (!fs.Failed) {
      EXPECT_EQ(deleted, 0);
      // Reads failed all the way through the delete before it went through.
      EXPECT_GT(stop, 4);
      EXPECT_GT(outcomes.size(), 1u);
      break;
    }
    ASSERT_LT(stop, 200);
  }
}

// A file system that refuses to delete a table's redo log (or the file
// whose name ends in `Stuck`) and, with `RefuseCut`, to cut it too, while
// `Refuse` is set.
class StuckLogFileSystem : public TMrvMemoryFileSystem {
public:
  bool Refuse = false;
  bool RefuseCut = false;
  std::string Stuck = ".tra";

  int32_t CreateFile(std::string_view name) override { return Track(name, TMrvMemoryFileSystem::CreateFile(name)); }
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    return Track(name, TMrvMemoryFileSystem::OpenFile(name, mode));
  }
  void CloseFile(int32_t handle) override {
    LogHandles.erase(handle);
    TMrvMemoryFileSystem::CloseFile(handle);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (Refuse && RefuseCut && LogHandles.count(handle)) return;
    TMrvMemoryFileSystem::SetFileSize(handle, size);
  }
  bool DeleteFile(std::string_view name) override {
    if (Refuse && IsLog(name)) {
      if (DeleteError != 0) SetLastError(DeleteError);
      return false;
    }
    return TMrvMemoryFileSystem::DeleteFile(name);
  }
  // The error a refused deletion leaves (0: none set).
  uint32_t DeleteError = 0;

private:
  bool IsLog(std::string_view name) const { return name.ends_with(Stuck); }
  int32_t Track(std::string_view name, int32_t handle) {
    if (handle >= 0 && IsLog(name)) LogHandles.insert(handle);
    return handle;
  }
  std::set<int32_t> LogHandles;
};

// The removal of the redo log is what commits a transaction: a log left
// behind full would take the transaction back when the table is next taken
// over, after its commit was reported.
// A deletion refused as a failed write (what a container whose commit
// failed as a file closed answers) is no commit either: the pages the log
// guards may not be in the file.
TEST(TableCommit, ALogThatCannotBeDeletedNeverTakesBackACommitReportedAsDone) {
  for (const int mode : {0, 1, 2}) {
    const bool cutRefused = mode == 1;
    const bool writeFailed = mode == 2;
    SCOPED_TRACE(cutRefused    ? "the log can be neither deleted nor cut"
                 : writeFailed ? "the log's deletion fails as a write"
                               : "the log cannot be deleted");
    StuckLogFileSystem fs;
    if (writeFailed) fs.DeleteError = 112;  // ERROR_DISK_FULL
    const std::string dir = "\\stuck" + std::to_string(mode) + "\\";
    fs.ForcePath(dir);
    std::vector<TRow> before, changed, expected;
    {
      TEngineSession s(fs, dir);
      ASSERT_EQ(s.Create("c", 5, kColumns), 0);
      TBmxTable* t = s.Open("c", kExclusive);
      ASSERT_NE(t, nullptr);
      t->SetEarlyReleaseOdds(0);
      ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
      for (int32_t i = 1; i <= 12; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
      ASSERT_EQ(t->Flush(false), 0);
      before = Rows(*t);
      s.Services->SetIsolationLevel(tilReadCommited);
      Replace(*t, 5, RowOf(105));
      Append(*t, RowOf(201));
      Delete(*t, 2);
      t->Flush(false);
      Append(*t, RowOf(202));
      changed = Rows(*t);
      ASSERT_NE(changed, before);
      fs.Refuse = true;
      fs.RefuseCut = cutRefused;
      const int16_t committed = t->CommitModifications();
      fs.Refuse = false;
      if (cutRefused || writeFailed) {
        // Not committed: the log still holds the transaction, and the
        // rollback the caller makes next takes it back.
        EXPECT_LT(committed, 0);
        EXPECT_EQ(t->UndoModifications(), 0);
        expected = before;
      } else {
        EXPECT_EQ(committed, 0);
        expected = changed;
      }
      s.Services->SetIsolationLevel(tilNone);
      EXPECT_EQ(Rows(*t), expected);
      s.Close(t);
    }
    for (int round = 0; round < 2; ++round) {
      // A later session takes the table over, and starts a transaction of
      // its own over whatever log is left.
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("c", kExclusive);
      ASSERT_NE(t, nullptr) << next.Services->GetLastErrorMsg();
      next.Services->SetIsolationLevel(tilReadCommited);
      if (round == 0) {
        ASSERT_GT(Append(*t, RowOf(300)), 0);
      }
      EXPECT_EQ(t->UndoModifications(), 0);
      next.Services->SetIsolationLevel(tilNone);
      EXPECT_EQ(Rows(*t), expected) << "round " << round;
      ExpectIndexAgrees(*t, expected);
      EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>()) << "round " << round;
      next.Close(t);
    }
    EXPECT_FALSE(fs.FileExists(dir + "c.tra"));
  }
}

// The table of the rollback tests: 12 rows under a unique index, flushed,
// then a transaction that changes, adds and deletes rows, with a flush in
// the middle so that its redo log holds entries. The rows from before the
// transaction.
// Opened with other rights than exclusive, `opened` runs before the
// transaction starts.
std::vector<TRow> StartRollbackCase(TEngineSession& s, TBmxTable*& t, uint16_t rights = kExclusive,
                                    const std::function<void()>& opened = {}) {
  t = nullptr;
  EXPECT_EQ(s.Create("c", 5, kColumns), 0);
  t = s.Open("c", kExclusive);
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  t->SetEarlyReleaseOdds(0);
  EXPECT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
  for (int32_t i = 1; i <= 12; ++i) EXPECT_GT(Append(*t, RowOf(i)), 0);
  EXPECT_EQ(t->Flush(false), 0);
  if (rights != kExclusive) {
    s.Close(t);
    t = s.Open("c", rights);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    t->SetEarlyReleaseOdds(0);
    if (opened) opened();
  }
  const std::vector<TRow> before = Rows(*t);
  s.Services->SetIsolationLevel(tilReadCommited);
  EXPECT_GE(Replace(*t, 5, RowOf(105)), 0);
  EXPECT_GT(Append(*t, RowOf(201)), 0);
  EXPECT_GE(Delete(*t, 2), 0);
  EXPECT_EQ(t->Flush(false), 0);
  EXPECT_GT(Append(*t, RowOf(202)), 0);
  EXPECT_GE(Replace(*t, 8, RowOf(108)), 0);
  EXPECT_NE(Rows(*t), before);
  return before;
}

// A rollback ends by removing its redo log as well: a log left behind full
// would take the transaction back a second time at the next take-over (or
// the next transaction), over the rows written since the rollback.
TEST(TableRollback, ALogThatCannotBeDeletedIsNeverTakenBackTwice) {
  for (const bool cutRefused : {false, true}) {
    SCOPED_TRACE(cutRefused ? "the log can be neither deleted nor cut" : "the log cannot be deleted");
    StuckLogFileSystem fs;
    const std::string dir = cutRefused ? "\\stuckback1\\" : "\\stuckback0\\";
    fs.ForcePath(dir);
    std::vector<TRow> expected;
    {
      TEngineSession s(fs, dir);
      TBmxTable* t = nullptr;
      const std::vector<TRow> before = StartRollbackCase(s, t);
      ASSERT_NE(t, nullptr);
      fs.Refuse = true;
      fs.RefuseCut = cutRefused;
      const int16_t undone = t->UndoModifications();
      fs.Refuse = false;
      s.Services->SetIsolationLevel(tilNone);
      if (cutRefused) {
        // The log still holds the whole transaction: the rollback says it
        // failed, and nothing is written over the files the log describes
        // until an opener's take-over has taken it back.
        EXPECT_LT(undone, 0);
        EXPECT_NE(t->GetBrokenError(), 0);
        EXPECT_LT(Append(*t, RowOf(250)), 0);
        expected = before;
      } else {
        EXPECT_EQ(undone, 0);
        EXPECT_EQ(Rows(*t), before);
        ASSERT_GT(Append(*t, RowOf(250)), 0);
        ASSERT_GE(Replace(*t, 3, RowOf(103)), 0);
        ASSERT_EQ(t->Flush(false), 0);
        expected = Rows(*t);
        EXPECT_NE(expected, before);
      }
      s.Close(t);
    }
    for (int round = 0; round < 2; ++round) {
      // A later session takes the table over, and starts a transaction of
      // its own over whatever log is left.
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("c", kExclusive);
      ASSERT_NE(t, nullptr) << next.Services->GetLastErrorMsg();
      next.Services->SetIsolationLevel(tilReadCommited);
      if (round == 0) {
        ASSERT_GT(Append(*t, RowOf(300)), 0);
      }
      EXPECT_EQ(t->UndoModifications(), 0);
      next.Services->SetIsolationLevel(tilNone);
      EXPECT_EQ(Rows(*t), expected) << "round " << round;
      ExpectIndexAgrees(*t, expected);
      EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>()) << "round " << round;
      next.Close(t);
    }
    EXPECT_FALSE(fs.FileExists(dir + "c.tra"));
  }
}

// A process that dies at a write and, while `RefuseLogDelete` is set,
// cannot delete a redo log (it can still cut it).
class DyingStuckLogFileSystem : public DyingFileSystem {
public:
  bool RefuseLogDelete = false;
  bool DeleteFile(std::string_view name) override {
    if (RefuseLogDelete && name.ends_with(".tra")) return false;
    return DyingFileSystem::DeleteFile(name);
  }
};

// Counts the flush journals made.
class JournalCountingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t Journals = 0;
  int32_t CreateFile(std::string_view name) override {
    if (name.ends_with(".jnl")) ++Journals;
    return TMrvMemoryFileSystem::CreateFile(name);
  }
};

// A rollback writes the table's files once, in its last flush, whose
// journal tells a later reader whether the log was taken back whole; also
// while another session waits for the table and every write of the
// take-back draws the early release. A flush in between would leave the
// files half taken back beside the whole log: a writer dying then would be
// taken back a second time by the next opener.
TEST(TableRollback, ARollbackWritesTheFilesOnceWhileAnotherSessionWaits) {
  JournalCountingFileSystem fs;
  const std::string dir = "\\rollwait\\";
  fs.ForcePath(dir);
  TEngineSession s(fs, dir);
  TBmxTable* t = nullptr;
  TEngineSession other(fs, dir, 2);
  TBmxTable* o = nullptr;
  const std::vector<TRow> before = StartRollbackCase(s, t, 15, [&] {
    if ((o = other.Open("c", 15))) o->CheckUnlock(platform::GetTickCount() + 100);
  });
  ASSERT_NE(t, nullptr);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->GetLockFile()->MarkWaiting());
  t->SetEarlyReleaseOdds(1);
  fs.Journals = 0;
  EXPECT_EQ(t->UndoModifications(), 0);
  EXPECT_EQ(fs.Journals, 1);
  o->GetLockFile()->UnmarkWaiting();
  s.Services->SetIsolationLevel(tilNone);
  EXPECT_EQ(Rows(*t), before);
  ExpectIndexAgrees(*t, before);
  other.Close(o);
  s.Close(t);
}

// A writer that dies at any step of a rollback, or whose rollback fails
// there, leaves the transaction taken back once by the next opener, and a
// later transaction on the table stays committed.
TEST(TableRollbackCrash, AWriterDyingAtAnyStepOfARollbackLeavesTheRowsOfBefore) {
  for (const bool deleteRefused : {false, true}) {
    SCOPED_TRACE(deleteRefused ? "the log cannot be deleted" : "the log can be deleted");
    int32_t sawDeath = 0;
    for (int32_t stop = 0;; ++stop) {
      DyingStuckLogFileSystem fs;
      const std::string dir = "\\rollcrash" + std::to_string(deleteRefused) + "_" + std::to_string(stop) + "\\";
      fs.ForcePath(dir);
      std::vector<TRow> before;
      {
        TEngineSession s(fs, dir);
        TBmxTable* t = nullptr;
        before = StartRollbackCase(s, t);
        ASSERT_NE(t, nullptr);
        fs.WritesLeft = stop;
        fs.RefuseLogDelete = deleteRefused;
        t->UndoModifications();
        s.Services->SetIsolationLevel(tilNone);
        s.Close(t);
      }
      const bool died = fs.Dead;
      sawDeath += died;
      fs.Dead = false;
      fs.WritesLeft = -1;
      fs.RefuseLogDelete = false;
      std::vector<TRow> committed;
      {
        TEngineSession next(fs, dir);
        TBmxTable* t = next.Open("c", kExclusive);
        ASSERT_NE(t, nullptr) << "write " << stop << ": " << next.Services->GetLastErrorMsg();
        EXPECT_EQ(Rows(*t), before) << "write " << stop;
        ExpectIndexAgrees(*t, before);
        EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>()) << "write " << stop;
        next.Services->SetIsolationLevel(tilReadCommited);
        EXPECT_GT(Append(*t, RowOf(300)), 0);
        EXPECT_GE(Delete(*t, 4), 0);
        EXPECT_EQ(t->CommitModifications(), 0) << "write " << stop;
        next.Services->SetIsolationLevel(tilNone);
        committed = Rows(*t);
        next.Close(t);
      }
      TEngineSession last(fs, dir);
      TBmxTable* t = last.Open("c", kExclusive);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(Rows(*t), committed) << "write " << stop;
      ExpectIndexAgrees(*t, committed);
      last.Close(t);
      EXPECT_FALSE(fs.FileExists(dir + "c.tra")) << "write " << stop;
      EXPECT_FALSE(fs.FileExists(dir + "c.jnl")) << "write " << stop;
      if (!died) break;
      ASSERT_LT(stop, 3000);
    }
    EXPECT_GT(sawDeath, 3);
  }
}

// A flush is done once its journal is gone: a journal left behind whole
// would put the bytes from before the flush back at the next opening.
TEST(TableFlushFailure, AJournalThatCannotBeDeletedNeverTakesBackAFlushReportedAsDone) {
  for (const bool inTransaction : {false, true}) {
    for (const bool cutRefused : {false, true}) {
      SCOPED_TRACE(std::string(inTransaction ? "in a transaction, " : "") +
                   (cutRefused ? "the journal can be neither deleted nor cut" : "the journal cannot be deleted"));
      StuckLogFileSystem fs;
      fs.Stuck = ".jnl";
      const std::string dir = "\\stuckjournal" + std::to_string(inTransaction) + std::to_string(cutRefused) + "\\";
      fs.ForcePath(dir);
      std::vector<TRow> changed;
      {
        TEngineSession s(fs, dir);
        ASSERT_EQ(s.Create("c", 5, kColumns), 0);
        TBmxTable* t = s.Open("c", kExclusive);
        ASSERT_NE(t, nullptr);
        t->SetEarlyReleaseOdds(0);
        ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
        for (int32_t i = 1; i <= 12; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
        ASSERT_EQ(t->Flush(false), 0);
        const std::vector<TRow> before = Rows(*t);
        if (inTransaction) s.Services->SetIsolationLevel(tilReadCommited);
        // Outside a transaction under one write lock, as one statement's
        // rows: written by the flush below, not one by one.
        ASSERT_EQ(t->WaitWrite(), 0);
        ASSERT_GE(Replace(*t, 5, RowOf(105)), 0);
        ASSERT_GT(Append(*t, RowOf(201)), 0);
        ASSERT_GE(Delete(*t, 2), 0);
        changed = Rows(*t);
        ASSERT_NE(changed, before);
        fs.Refuse = true;
        fs.RefuseCut = cutRefused;
        const int16_t flushed = inTransaction ? t->CommitModifications() : t->Flush(false);
        fs.Refuse = false;
        if (cutRefused) {
          // Not written as far as anyone can tell: the changes wait in
          // the cache, and the next try writes them.
          EXPECT_LT(flushed, 0);
          EXPECT_EQ(Rows(*t), changed);
          EXPECT_EQ(inTransaction ? t->CommitModifications() : t->Flush(false), 0);
        } else {
          EXPECT_EQ(flushed, 0);
        }
        s.Services->SetIsolationLevel(tilNone);
        EXPECT_EQ(t->EndWrite(), 0);
        s.Close(t);
      }
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("c", kExclusive);
      ASSERT_NE(t, nullptr) << next.Services->GetLastErrorMsg();
      EXPECT_EQ(Rows(*t), changed);
      ExpectIndexAgrees(*t, changed);
      EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>());
      next.Close(t);
      EXPECT_FALSE(fs.FileExists(dir + "c.tra"));
    }
  }
}

// Another session may trim the shared cache at any moment. A flush that
// wrote every page and then failed (its journal could not be taken away)
// gives the pages their unwritten state back after the files were put
// back; a page that was clean and unheld in that window could have been
// dropped with its changes.
class TrimmingStuckFileSystem : public StuckLogFileSystem {
public:
  TBmxPageManager* Manager = nullptr;
  int32_t Trims = 0;
  bool DeleteFile(std::string_view name) override {
    if (Refuse && Manager) {
      Manager->DiscardUnusedPages();
      ++Trims;
    }
    return StuckLogFileSystem::DeleteFile(name);
  }
};

TEST(TableFlushFailure, ACacheTrimWhileAFlushFailsKeepsItsChangesForTheNextTry) {
  TrimmingStuckFileSystem fs;
  fs.Stuck = ".jnl";
  const std::string dir = "\\trimmedflush\\";
  fs.ForcePath(dir);
  std::vector<TRow> changed;
  {
    TEngineSession s(fs, dir);
    ASSERT_EQ(s.Create("c", 5, kColumns), 0);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    t->SetEarlyReleaseOdds(0);
    ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
    for (int32_t i = 1; i <= 40; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
    ASSERT_EQ(t->Flush(false), 0);
    ASSERT_EQ(t->WaitWrite(), 0);
    ASSERT_GE(Replace(*t, 5, RowOf(105)), 0);
    ASSERT_GT(Append(*t, RowOf(201)), 0);
    ASSERT_GE(Delete(*t, 2), 0);
    changed = Rows(*t);
    fs.Manager = s.Manager;
    fs.Refuse = true;
    fs.RefuseCut = true;
    EXPECT_LT(t->Flush(false), 0);
    fs.Refuse = false;
    ASSERT_GT(fs.Trims, 0);
    EXPECT_EQ(Rows(*t), changed);
    EXPECT_EQ(t->Flush(false), 0);
    EXPECT_EQ(t->EndWrite(), 0);
    s.Close(t);
  }
  TEngineSession next(fs, dir);
  TBmxTable* t = next.Open("c", kExclusive);
  ASSERT_NE(t, nullptr) << next.Services->GetLastErrorMsg();
  EXPECT_EQ(Rows(*t), changed);
  ExpectIndexAgrees(*t, changed);
  EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>());
  next.Close(t);
}

// --- Statements whose changes go to the files ahead of their flush ------------

// A statement over the rows of a plain table (bmxtabletestutil.h) holds
// several times this bound in changed pages.
constexpr int32_t kPlainRows = 1000;
constexpr int64_t kEarlyBound = 64 * 1024;
// Given to SetDeleteSetHeldBytes: no image of a delete of many rows is held
// in memory where the statement's journal can take it back. kHeldAsSet
// leaves the table's own setting.
constexpr std::size_t kNoImagesHeld = 0;
constexpr std::size_t kHeldAsSet = ~std::size_t(0);

using testing::PlainRows;
using testing::TPlainRows;
using testing::TStatement;

std::vector<uint8_t> FileBytes(TMrvFileSystem& fs, const std::string& name) {
  const int32_t handle = fs.OpenFile(name, fmOpenRead | fmShareDenyNone);
  if (handle < 0) return {};
  std::vector<uint8_t> bytes(std::size_t(fs.GetFileSize(handle)));
  fs.FileRead(handle, 0, bytes.data(), int32_t(bytes.size()));
  fs.CloseFile(handle);
  return bytes;
}

// The table's files after a statement, with the rows before and after it,
// and the steps it wrote early.
struct TStatementRun {
  TPlainRows Before, After;
  std::map<std::string, std::vector<uint8_t>> Files;
  int32_t Steps = 0;
  // The most changes the statement still noted once it had written a step.
  std::size_t NotedAfterStep = 0;
  // A delete of many rows that the table left to the rows one by one.
  bool RowByRow = false;
  int16_t Result = 0;
};

// A plain table in `dir` of `fs`, copied from one made once: every copy
// holds the same bytes (a table made anew differs in those its creation
// draws), and copying costs less than making it.
void CopyPlainTable(TMrvFileSystem& fs, const std::string& dir) {
  const std::string base = "\\plainbase\\";
  const std::vector<std::string> files = {"p.dat", "p!ByCode.ind", "p!ByName.ind"};
  TMrvMemoryFileSystem plain;
  if (!plain.FileExists(base + files[0])) ASSERT_EQ(testing::MakePlainTable(plain, base, kPlainRows), 0);
  fs.ForcePath(dir);
  for (const std::string& name : files) {
    const std::vector<uint8_t> bytes = FileBytes(plain, base + name);
    ASSERT_FALSE(bytes.empty()) << name;
    const int32_t handle = plain.CreateFile(dir + name);
    ASSERT_EQ(plain.FileWrite(handle, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    plain.CloseFile(handle);
  }
}

// Given to RunPlain as the bound: the table's own, never set.
constexpr int64_t kTableBound = std::numeric_limits<int64_t>::min();

// `part`: the keys a delete of many rows hands an index at once (0: all);
// `held`: the bytes of its images it holds in memory; `cacheKilobytes`: the
// session's cache limit.
TStatementRun RunPlain(TStatement kind, bool keep, int64_t bound, int32_t part = -1, std::size_t held = kHeldAsSet,
                       int32_t cacheKilobytes = 4096) {
  static int counter = 0;
  TMrvMemoryFileSystem fs;
  const std::string dir = "\\plain" + std::to_string(++counter) + "\\";
  CopyPlainTable(fs, dir);
  TStatementRun run;
  TEngineSession s(fs, dir, 1, nullptr, cacheKilobytes);
  TBmxTable* t = s.Open("p", kExclusive);
  EXPECT_NE(t, nullptr);
  if (!t) return run;
  if (bound != kTableBound) t->SetEarlyWriteBound(bound);
  if (part >= 0) t->SetDeleteSetPart(part);
  if (held != kHeldAsSet) t->SetDeleteSetHeldBytes(held);
  run.Before = PlainRows(*t);
  run.Result = testing::RunStatement(*t, kind, keep, &run.Steps, &run.NotedAfterStep, &run.RowByRow);
  run.After = PlainRows(*t);
  EXPECT_TRUE(testing::PlainIndexesAgree(*t, run.After));
  std::vector<std::string> names = {t->GetFileName()};
  for (uint8_t i : {uint8_t(1), uint8_t(2)}) names.push_back(t->GetIndexFile(i)->GetIndexFileName());
  s.Close(t);
  for (const std::string& name : names) run.Files[name.substr(dir.size())] = FileBytes(fs, name);
  EXPECT_FALSE(fs.FileExists(dir + "p.jnl"));
  return run;
}

// Written ahead of its flush or all at its end, a statement leaves the
// same rows and the same bytes in every file; taken back, the rows of
// before. Once it wrote a step its journal takes it back whole: it lets go
// of its notes and notes no row after it.
TEST(EarlyWrite, AStatementWrittenAheadOfItsFlushLeavesTheFilesOfOneWrittenAtItsEnd) {
  for (const TStatement kind : {TStatement::Update, TStatement::DeleteSet, TStatement::DeleteRows}) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(testing::StatementName(kind)) + (keep ? ", kept" : ", taken back"));
      const TStatementRun early = RunPlain(kind, keep, kEarlyBound);
      const TStatementRun whole = RunPlain(kind, keep, -1);
      // A delete of many rows at once looks at its bound between its parts.
      EXPECT_GT(early.Steps, kind == TStatement::DeleteSet ? 0 : 1);
      EXPECT_FALSE(early.RowByRow);
      EXPECT_FALSE(whole.RowByRow);
      EXPECT_EQ(early.NotedAfterStep, 0u);
      EXPECT_EQ(whole.Steps, 0);
      EXPECT_EQ(early.Result, 0);
      EXPECT_EQ(early.After, whole.After);
      if (keep) {
        EXPECT_NE(early.After, early.Before);
        EXPECT_EQ(early.Files, whole.Files);
      } else {
        EXPECT_EQ(early.After, early.Before);
      }
    }
  }
}

// A delete of many rows hands each index its keys a part at a time and
// may write its changes early between two parts: whatever the parts, and
// whether steps fall between them or not, the files end byte for byte as
// the whole batch at once leaves them, and a statement taken back leaves
// the rows of before. So do they when the delete holds no images of its
// rows and reads each from the data file as it needs it (where a journal
// can take the statement back, which then writes a step at the latest
// before the data file).
TEST(EarlyWrite, ADeleteOfManyRowsInPartsLeavesTheFilesOfTheWholeBatch) {
  const TStatementRun whole = RunPlain(TStatement::DeleteSet, true, -1, 0);
  ASSERT_EQ(whole.Result, 0);
  ASSERT_FALSE(whole.RowByRow);
  ASSERT_NE(whole.After, whole.Before);
  // A bound of one byte writes a step wherever one may be written.
  int32_t stepsOfWholeParts = 0;
  for (const std::size_t held : {kHeldAsSet, kNoImagesHeld}) {
    for (const int32_t part : {0, 1, 16, 100}) {
      for (const int64_t bound : {int64_t(-1), int64_t(1), kEarlyBound}) {
        for (const bool keep : {true, false}) {
          SCOPED_TRACE("part " + std::to_string(part) + ", bound " + std::to_string(bound) +
                       (keep ? "" : ", taken back") + (held == kNoImagesHeld ? ", no images held" : ""));
          const TStatementRun run = RunPlain(TStatement::DeleteSet, keep, bound, part, held);
          EXPECT_EQ(run.Result, 0);
          EXPECT_FALSE(run.RowByRow);
          if (bound < 0) EXPECT_EQ(run.Steps, 0);
          if (bound >= 0 && held == kNoImagesHeld) EXPECT_GT(run.Steps, 0);
          if (bound == 1 && part == 0) stepsOfWholeParts = std::max(stepsOfWholeParts, run.Steps);
          // Parts this short step within an index, not only between two.
          if (bound == 1 && part == 16) EXPECT_GT(run.Steps, stepsOfWholeParts + 10);
          if (keep) {
            EXPECT_EQ(run.After, whole.After);
            EXPECT_EQ(run.Files, whole.Files);
          } else {
            EXPECT_EQ(run.After, run.Before);
          }
        }
      }
    }
  }
}

// What comes between the two deletes of RunDeleteSetStatement: nothing, a
// flush (as a session waiting for the table has it flushed), or work that
// takes the exclusive lock.
enum class TBetween { Nothing, Flush, Exclusive };

// A statement deleting every third row of the plain table at once, then
// its first row alone, kept or taken back.
struct TGivenUpRun {
  TStatementRun Run;
  std::size_t NotedAfterSet = 0;
  int32_t StepsAfterSet = 0, StepsAfterFlush = 0;
};

TGivenUpRun RunDeleteSetStatement(bool keep, int64_t bound, TBetween between) {
  static int counter = 0;
  TMrvMemoryFileSystem fs;
  const std::string dir = "\\givenup" + std::to_string(++counter) + "\\";
  CopyPlainTable(fs, dir);
  TGivenUpRun given;
  TStatementRun& run = given.Run;
  TEngineSession s(fs, dir);
  TBmxTable* t = s.Open("p", kExclusive);
  EXPECT_NE(t, nullptr);
  if (!t) return given;
  t->SetEarlyWriteBound(bound);
  t->SetEarlyReleaseOdds(0);
  run.Before = PlainRows(*t);
  if (bound != 0) {
    EXPECT_TRUE(t->BeginStatementChanges());
    EXPECT_EQ(t->WaitWrite(), 0);
    std::vector<int32_t> numbers;
    for (int32_t n = 1; n <= t->GetRecordCount(); n += 3) numbers.push_back(n);
    EXPECT_EQ(t->DeleteRecordSet(numbers), 0);
    given.NotedAfterSet = t->GetNotedChangeCount();
    given.StepsAfterSet = t->GetEarlyWriteSteps();
    if (between == TBetween::Flush) EXPECT_EQ(t->Flush(false), 0);
    // Work outside the journal waits for the end of a statement that only
    // its journal can take back.
    if (between == TBetween::Exclusive) {
      const bool refused = given.StepsAfterSet > 0;
      EXPECT_EQ(t->BeginExclusive() < 0, refused);
      if (refused) {
        s.Services->ClearLastError();
      } else {
        EXPECT_EQ(t->EndExclusive(), 0);
      }
    }
    given.StepsAfterFlush = t->GetEarlyWriteSteps();
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    EXPECT_EQ(t->DeleteRecord(record, 1), 0);
    run.Result = t->EndStatementChanges(keep);
    EXPECT_EQ(t->EndWrite(), 0);
  }
  run.After = PlainRows(*t);
  EXPECT_TRUE(testing::PlainIndexesAgree(*t, run.After));
  std::vector<std::string> names = {t->GetFileName()};
  for (uint8_t i : {uint8_t(1), uint8_t(2)}) names.push_back(t->GetIndexFile(i)->GetIndexFileName());
  s.Close(t);
  for (const std::string& name : names) run.Files[name.substr(dir.size())] = FileBytes(fs, name);
  EXPECT_FALSE(fs.FileExists(dir + "p.jnl"));
  return given;
}

// A statement that wrote a step early, before or within a delete of many
// rows, is taken back by its journal: the delete keeps no images of the
// rows it deleted, and the statement notes nothing more. Taken back, it
// leaves the files byte for byte as they were, even after a flush for a
// waiting session in its middle, which writes one more step instead of
// ending the journal; kept, the files of the statement written at its end.
// Without a step, its notes take it back.
TEST(EarlyWrite, AStatementThatWroteAStepIsTakenBackByItsJournalWithoutItsNotes) {
  const TStatementRun untouched = RunDeleteSetStatement(true, 0, TBetween::Nothing).Run;
  const TStatementRun whole = RunDeleteSetStatement(true, -1, TBetween::Nothing).Run;
  ASSERT_EQ(whole.Result, 0);
  ASSERT_NE(whole.After, whole.Before);
  struct TCase {
    const char* What;
    int64_t Bound;
    TBetween Between;
  } cases[] = {
      {"no step: its notes take it back", -1, TBetween::Nothing},
      {"no step, flushed in its middle", -1, TBetween::Flush},
      {"no step, an exclusive lock in its middle", -1, TBetween::Exclusive},
      {"steps: its journal takes it back", kEarlyBound, TBetween::Nothing},
      {"steps, flushed in its middle", kEarlyBound, TBetween::Flush},
      {"steps, an exclusive lock asked for in its middle", kEarlyBound, TBetween::Exclusive},
  };
  for (const TCase& c : cases) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(c.What) + (keep ? ", kept" : ", taken back"));
      const TGivenUpRun given = RunDeleteSetStatement(keep, c.Bound, c.Between);
      const TStatementRun& run = given.Run;
      EXPECT_EQ(run.Result, 0);
      if (c.Bound > 0) {
        EXPECT_GT(given.StepsAfterSet, 0);
        EXPECT_EQ(given.NotedAfterSet, 0u);
        // The journal stays: the flush ended none of it.
        EXPECT_GE(given.StepsAfterFlush, given.StepsAfterSet);
      } else {
        EXPECT_EQ(given.StepsAfterSet, 0);
        EXPECT_GT(given.NotedAfterSet, 300u);
      }
      if (keep) {
        EXPECT_EQ(run.After, whole.After);
        EXPECT_EQ(run.Files, whole.Files);
      } else {
        EXPECT_EQ(run.After, run.Before);
        if (c.Bound > 0) EXPECT_EQ(run.Files, untouched.Files);
      }
    }
  }
}

// A writer dying at any write of a statement that writes ahead of its
// flush, early steps and its last flush alike, leaves the rows of before
// or those of after, with indexes that agree, and no journal; so does one
// deleting many rows without holding their images.
TEST(EarlyWrite, AWriterDyingAtAnyWriteOfAStatementLeavesTheStateBeforeOrAfter) {
  const std::pair<TStatement, std::size_t> statements[] = {
      {TStatement::Update, kHeldAsSet}, {TStatement::DeleteSet, kHeldAsSet}, {TStatement::DeleteSet, kNoImagesHeld}};
  for (const auto& [kind, held] : statements) {
    SCOPED_TRACE(std::string(testing::StatementName(kind)) + (held == kNoImagesHeld ? ", no images held" : ""));
    int32_t sawBefore = 0, sawAfter = 0;
    TPlainRows before, after;
    for (int32_t stop = -1;; ++stop) {
      DyingFileSystem fs;
      static int counter = 0;
      const std::string dir = "\\earlycrash" + std::to_string(++counter) + "\\";
      ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
      int32_t steps = 0;
      bool rowByRow = false;
      {
        TEngineSession writer(fs, dir);
        TBmxTable* t = writer.Open("p", kExclusive);
        ASSERT_NE(t, nullptr);
        t->SetEarlyWriteBound(kEarlyBound);
        if (held != kHeldAsSet) t->SetDeleteSetHeldBytes(held);
        if (stop < 0) before = PlainRows(*t);
        fs.WritesLeft = stop;
        testing::RunStatement(*t, kind, true, &steps, nullptr, &rowByRow);
        writer.Close(t);
      }
      const bool died = fs.Dead;
      fs.Dead = false;
      fs.WritesLeft = -1;
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("p", kExclusive);
      ASSERT_NE(t, nullptr) << "write " << stop << ": " << next.Services->GetLastErrorMsg();
      const TPlainRows rows = PlainRows(*t);
      if (stop < 0) {
        ASSERT_FALSE(died);
        ASSERT_FALSE(rowByRow);
        ASSERT_GT(steps, kind == TStatement::DeleteSet ? 0 : 1);
        after = rows;
        ASSERT_NE(after, before);
      }
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, rows)) << "write " << stop;
      EXPECT_TRUE(rows == before || rows == after) << "write " << stop << " left " << rows.size() << " records";
      EXPECT_FALSE(fs.FileExists(dir + "p.jnl")) << "write " << stop;
      next.Close(t);
      if (stop < 0) continue;
      sawBefore += rows == before;
      sawAfter += rows == after;
      if (!died) break;
      ASSERT_LT(stop, 3000);
    }
    EXPECT_GT(sawBefore, 1);
    EXPECT_GT(sawAfter, 0);
  }
}

// A write that fails anywhere in a statement written ahead of its flush
// fails the statement, which is taken back whole: in the cache at once,
// and in the files the next opener finds.
TEST(EarlyWrite, AWriteThatFailsTakesTheStatementBackWhole) {
  // A delete of many rows in short parts steps within its indexes too.
  // One that holds no images of its rows reads them again up to the data
  // file's last write.
  struct TRun {
    TStatement Kind;
    int32_t Part;
    int64_t Bound;
    std::size_t Held = kHeldAsSet;
  } runs[] = {{TStatement::Update, -1, kEarlyBound},
              {TStatement::DeleteSet, -1, kEarlyBound},
              {TStatement::DeleteSet, 40, 1},
              {TStatement::DeleteSet, -1, kEarlyBound, kNoImagesHeld},
              {TStatement::DeleteSet, 40, 1, kNoImagesHeld}};
  for (const TRun& r : runs) {
    const TStatement kind = r.Kind;
    const int32_t part = r.Part;
    SCOPED_TRACE(std::string(testing::StatementName(kind)) + ", part " + std::to_string(part) +
                 (r.Held == kNoImagesHeld ? ", no images held" : ""));
    for (int32_t stop = 0;; ++stop) {
      FailingFileSystem fs;
      static int counter = 0;
      const std::string dir = "\\earlyfail" + std::to_string(++counter) + "\\";
      ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      t->SetEarlyWriteBound(r.Bound);
      if (part >= 0) t->SetDeleteSetPart(part);
      if (r.Held != kHeldAsSet) t->SetDeleteSetHeldBytes(r.Held);
      const TPlainRows before = PlainRows(*t);
      fs.Writes = 0;
      fs.FailAt = stop;
      const int16_t result = testing::RunStatement(*t, kind, true);
      fs.FailAt = -1;
      if (!fs.Failed) {
        EXPECT_EQ(result, 0);
        EXPECT_NE(PlainRows(*t), before);
        s.Close(t);
        break;
      }
      EXPECT_LT(result, 0) << "write " << stop;
      EXPECT_EQ(PlainRows(*t), before) << "write " << stop;
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
      EXPECT_FALSE(fs.FileExists(dir + "p.jnl")) << "write " << stop;
      // The table goes on: the same statement runs again and holds.
      EXPECT_EQ(testing::RunStatement(*t, kind, true), 0) << "write " << stop;
      const TPlainRows after = PlainRows(*t);
      s.Close(t);
      TEngineSession next(fs, dir);
      t = next.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(PlainRows(*t), after) << "write " << stop;
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
      next.Close(t);
      ASSERT_LT(stop, 3000);
    }
  }
}

// A delete of many rows that holds no images of them reads each again
// from the data file when it needs it. Whichever read fails on the way,
// the statement goes through, or fails and is taken back whole: in the
// cache at once, and in the files the next opener finds.
TEST(EarlyWrite, AReadThatFailsInADeleteHoldingNoImagesLeavesTheRowsOfBeforeOrAfter) {
  const TStatementRun whole = RunPlain(TStatement::DeleteSet, true, -1);
  ASSERT_EQ(whole.Result, 0);
  ASSERT_NE(whole.After, whole.Before);
  int32_t failed = 0;
  for (int32_t stop = 0;; ++stop) {
    SCOPED_TRACE("read " + std::to_string(stop));
    FailingReadFileSystem fs;
    static int counter = 0;
    const std::string dir = "\\earlyread" + std::to_string(++counter) + "\\";
    ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kExclusive);
    ASSERT_NE(t, nullptr);
    t->SetEarlyWriteBound(kEarlyBound);
    t->SetDeleteSetHeldBytes(kNoImagesHeld);
    // The indexes are open before the failing read: the delete's own reads
    // are what may fail, not an index's opening.
    for (const uint8_t n : {uint8_t(1), uint8_t(2)}) ASSERT_TRUE(t->CheckIndexOpen(n, true));
    fs.Reads = 0;
    fs.FailAt = stop;
    const int16_t result = testing::RunStatement(*t, TStatement::DeleteSet, true);
    fs.FailAt = -1;
    const TPlainRows rows = PlainRows(*t);
    EXPECT_TRUE(rows == whole.Before || rows == whole.After);
    if (result < 0) {
      ++failed;
      EXPECT_EQ(rows, whole.Before);
    }
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, rows));
    EXPECT_FALSE(fs.FileExists(dir + "p.jnl"));
    s.Close(t);
    TEngineSession next(fs, dir);
    t = next.Open("p", kExclusive);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PlainRows(*t), rows);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, rows));
    next.Close(t);
    if (!fs.Failed) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(rows, whole.After);
      break;
    }
    ASSERT_LT(stop, 3000);
  }
  EXPECT_GT(failed, 0);
}

// Dies as the journal is opened for its third segment: the two before it
// are whole, and their pages written.
class DyingAtThirdSegmentFileSystem : public DyingFileSystem {
public:
  bool Armed = false;
  int32_t Appends = 0;
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    if (Armed && name.ends_with(".jnl") && ++Appends == 2) {
      Dead = true;
      return -1;
    }
    return DyingFileSystem::OpenFile(name, mode);
  }
};

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A segment naming one file, with one range, ended by a trailer that
// continues the journal `before`.
std::vector<uint8_t> Segment(const std::vector<uint8_t>& before, const std::string& file, int64_t oldSize,
                             int64_t offset, const std::vector<uint8_t>& bytes,
                             uint16_t version = TBmxFlushJournal::SegmentedVersion) {
  std::vector<uint8_t> s;
  Put(s, TBmxFlushJournal::Magic, 4);
  Put(s, version, 2);
  Put(s, 0, 2);
  Put(s, 0, 4);
  Put(s, 1, 4);
  Put(s, 0, 2);  // no redo log
  Put(s, 0, 8);
  Put(s, file.size(), 2);
  s.insert(s.end(), file.begin(), file.end());
  Put(s, uint64_t(oldSize), 8);
  Put(s, 1, 4);
  Put(s, uint64_t(offset), 8);
  Put(s, bytes.size(), 4);
  s.insert(s.end(), bytes.begin(), bytes.end());
  const uint32_t crc = platform::Crc32Update(platform::Crc32(before.data(), before.size()), s.data(), s.size());
  Put(s, before.size() + s.size(), 8);
  Put(s, crc, 4);
  Put(s, TBmxFlushJournal::TrailerMagic, 4);
  return s;
}

// A writer killed between two early steps leaves a journal of whole
// segments. Whatever follows them that is not whole (a segment cut short)
// puts nothing back; a whole segment that breaks the journal's rules (a
// range beyond its file's old size, a file outside the directory) keeps
// the journal and the files as they are, and the table is refused.
TEST(EarlyWrite, AJournalOfSegmentsPutsBackTheWholeOnesAndRefusesOneThatBreaksItsRules) {
  enum class TTail { None, Torn, RangeBeyondOldSize, FileElsewhere };
  for (const TTail tail : {TTail::None, TTail::Torn, TTail::RangeBeyondOldSize, TTail::FileElsewhere}) {
    SCOPED_TRACE(int(tail));
    DyingAtThirdSegmentFileSystem fs;
    static int counter = 0;
    const std::string dir = "\\earlytail" + std::to_string(++counter) + "\\";
    ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
    TPlainRows before;
    {
      TEngineSession writer(fs, dir);
      TBmxTable* t = writer.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      t->SetEarlyWriteBound(kEarlyBound);
      before = PlainRows(*t);
      fs.Armed = true;
      testing::RunStatement(*t, TStatement::Update, true);
      writer.Close(t);
    }
    ASSERT_TRUE(fs.Dead);
    fs.Dead = false;
    fs.WritesLeft = -1;
    fs.Armed = false;
    const std::string journal = dir + "p.jnl";
    std::vector<uint8_t> bytes = FileBytes(fs, journal);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> added;
    switch (tail) {
      case TTail::None: break;
      case TTail::Torn:
        added = Segment(bytes, dir + "p.dat", 8192, 0, std::vector<uint8_t>(100, 0xEE));
        added.resize(added.size() - 20);
        break;
      case TTail::RangeBeyondOldSize:
        added = Segment(bytes, dir + "p.dat", 8192, 8192, std::vector<uint8_t>(100, 0xEE));
        break;
      case TTail::FileElsewhere:
        added = Segment(bytes, "\\elsewhere\\p.dat", 8192, 0, std::vector<uint8_t>(100, 0xEE));
        break;
    }
    const int32_t handle = fs.OpenFile(journal, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(handle, 0);
    if (!added.empty()) fs.FileWrite(handle, int64_t(bytes.size()), added.data(), int32_t(added.size()));
    fs.CloseFile(handle);
    const std::vector<uint8_t> data = FileBytes(fs, dir + "p.dat");

    TEngineSession next(fs, dir);
    TBmxTable* t = next.Open("p", kExclusive, true);
    if (tail == TTail::RangeBeyondOldSize || tail == TTail::FileElsewhere) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(next.Services->GetLastErrorNumber(), -2);
      EXPECT_TRUE(fs.FileExists(journal));
      EXPECT_EQ(FileBytes(fs, dir + "p.dat"), data);
      if (t) next.Close(t);
      continue;
    }
    ASSERT_NE(t, nullptr) << next.Services->GetLastErrorMsg();
    EXPECT_EQ(PlainRows(*t), before);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
    EXPECT_EQ(CheckFindings(next, *t), std::vector<std::string>());
    EXPECT_FALSE(fs.FileExists(journal));
    next.Close(t);
  }
}

// Another session, with a cache of its own as another process has, cannot
// read the table while a statement writes it ahead of its flush, and reads
// the statement's rows once it is done.
TEST(EarlyWrite, AReaderInAnotherSessionSeesTheRowsOfBeforeOrOfAfterTheStatement) {
  TMrvMemoryFileSystem fs;
  const std::string dir = "\\earlyreader\\";
  ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
  TEngineSession s(fs, dir);
  TEngineSession other(fs, dir, 2);
  TBmxTable* t = s.Open("p", 15);
  TBmxTable* o = other.Open("p", 15);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(o, nullptr);
  t->SetEarlyWriteBound(kEarlyBound);
  const TPlainRows before = PlainRows(*o);
  o->CheckUnlock(platform::GetTickCount() + 100);
  ASSERT_TRUE(t->BeginStatementChanges());
  ASSERT_EQ(t->WaitWrite(), 0);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  int32_t deleted = 0;
  for (int32_t n = t->GetRecordCount(); n >= 1 && t->GetEarlyWriteSteps() < 2; n -= 2, ++deleted)
    ASSERT_EQ(t->DeleteRecord(record, n), 0);
  ASSERT_GE(t->GetEarlyWriteSteps(), 2);
  EXPECT_LT(o->CheckRead(), 0);
  other.Services->ClearLastError();
  EXPECT_EQ(t->EndStatementChanges(true), 0);
  EXPECT_EQ(t->EndWrite(), 0);
  const TPlainRows after = PlainRows(*t);
  EXPECT_EQ(after.size(), before.size() - std::size_t(deleted));
  t->CheckUnlock(platform::GetTickCount() + 100);
  ASSERT_EQ(o->WaitRead(), 0);
  EXPECT_EQ(PlainRows(*o), after);
  EXPECT_TRUE(testing::PlainIndexesAgree(*o, after));
  o->EndRead();
  other.Close(o);
  s.Close(t);
}

// A statement that another session waits for draws the early release at
// the end of every row's write lock. The lock stays with the statement
// until its end, and nothing of the statement reaches the files before
// then: a writer dying at any write leaves the rows of before or after it,
// with indexes that agree and no journal.
TEST(EarlyRelease, AStatementAnotherSessionWaitsForReachesTheFilesWhole) {
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "delete");
    int32_t sawBefore = 0, sawAfter = 0;
    TPlainRows before, after;
    for (int32_t stop = -1;; ++stop) {
      DyingFileSystem fs;
      static int counter = 0;
      const std::string dir = "\\waited" + std::to_string(++counter) + "\\";
      ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
      {
        TEngineSession writer(fs, dir);
        TEngineSession waiter(fs, dir, 2);
        TBmxTable* t = writer.Open("p", 15);
        TBmxTable* o = waiter.Open("p", 15);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(o, nullptr);
        o->CheckUnlock(platform::GetTickCount() + 100);
        if (stop < 0) before = PlainRows(*t);
        // Nothing written ahead of the statement's end but what a waiter
        // would draw.
        t->SetEarlyWriteBound(-1);
        t->SetEarlyReleaseOdds(1);
        ASSERT_TRUE(o->GetLockFile()->MarkWaiting());
        fs.WritesLeft = stop;
        ASSERT_TRUE(t->BeginStatementChanges());
        int16_t failure = t->WaitWrite();
        std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0), record = old;
        for (int32_t n = 1; failure == 0 && n <= t->GetRecordCount(); n += update ? 1 : 2) {
          if (update) {
            if ((failure = t->ReadRecord(n, old)) < 0) break;
            int32_t code = 0;
            t->GetInt32(old, 2, code);
            record = old;
            t->SetInt32(record, 2, false, code + 100000);
            failure = std::min<int16_t>(t->ReplaceRecord(old, record, nullptr, n), 0);
          } else {
            failure = std::min<int16_t>(t->DeleteRecord(record, n), 0);
          }
        }
        t->EndStatementChanges(failure == 0);
        t->EndWrite();
        o->GetLockFile()->UnmarkWaiting();
        waiter.Close(o);
        writer.Close(t);
      }
      const bool died = fs.Dead;
      fs.Dead = false;
      fs.WritesLeft = -1;
      TEngineSession next(fs, dir);
      TBmxTable* t = next.Open("p", kExclusive);
      ASSERT_NE(t, nullptr) << "write " << stop << ": " << next.Services->GetLastErrorMsg();
      const TPlainRows rows = PlainRows(*t);
      if (stop < 0) {
        ASSERT_FALSE(died);
        after = rows;
        ASSERT_NE(after, before);
      }
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, rows)) << "write " << stop;
      EXPECT_TRUE(rows == before || rows == after) << "write " << stop << " left " << rows.size() << " records";
      EXPECT_FALSE(fs.FileExists(dir + "p.jnl")) << "write " << stop;
      next.Close(t);
      if (stop < 0) continue;
      sawBefore += rows == before;
      sawAfter += rows == after;
      if (!died || ::testing::Test::HasFailure()) break;
      ASSERT_LT(stop, 3000);
    }
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
  }
}

// A file system on which every read of a file whose name ends in
// `Unreadable` fails while that is set.
class UnreadableFileSystem : public TMrvMemoryFileSystem {
public:
  std::string Unreadable;
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    const int32_t handle = TMrvMemoryFileSystem::OpenFile(name, mode);
    if (handle >= 0) Names[handle] = std::string(name);
    return handle;
  }
  int32_t CreateFile(std::string_view name) override {
    const int32_t handle = TMrvMemoryFileSystem::CreateFile(name);
    if (handle >= 0) Names[handle] = std::string(name);
    return handle;
  }
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override {
    if (!Unreadable.empty() && Names[handle].ends_with(Unreadable)) return -1;
    return TMrvMemoryFileSystem::FileRead(handle, position, buffer, count);
  }

private:
  std::map<int32_t, std::string> Names;
};

// An index that cannot be opened because its file cannot be read fails a
// record's delete with the read error: passed over, it would keep the key
// of a record that is gone or moved. The records stay, the index before it
// gets its keys back, and once the file reads again (the table opened
// anew) the same delete goes through with every index in agreement.
TEST(TableIndexOpenFailure, ADeleteFailsWhenAnIndexCannotBeReadAtItsOpening) {
  struct TCase {
    const char* What;
    std::vector<int32_t> Numbers;
  };
  const TCase cases[] = {
      {"the last record", {kPlainRows}},
      {"a record the last one moves into", {7}},
      {"a set of records", {3, 9, 20, 500}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    UnreadableFileSystem fs;
    static int counter = 0;
    const std::string dir = "\\unreadable" + std::to_string(++counter) + "\\";
    ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
    const auto remove = [&](TBmxTable& t) -> int16_t {
      std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
      if (c.Numbers.size() > 1) {
        const int16_t set = t.DeleteRecordSet(c.Numbers);
        if (set != TBmxTable::kDeleteRowByRow) return set;
      }
      for (auto n = c.Numbers.rbegin(); n != c.Numbers.rend(); ++n)
        if (const int16_t r = t.DeleteRecord(record, *n); r < 0) return r;
      return 0;
    };
    TPlainRows before;
    {
      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      before = PlainRows(*t);
      fs.Unreadable = "ByName.ind";
      s.Services->ClearLastError();
      EXPECT_LT(remove(*t), 0);
      EXPECT_EQ(s.Services->GetLastErrorNumber(), -err::ReadError) << s.Services->GetLastErrorMsg();
      EXPECT_NE(s.Services->GetLastErrorDetail().find("ByName"), std::string::npos);
      EXPECT_EQ(PlainRows(*t), before);
      s.Close(t);
    }
    fs.Unreadable.clear();
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kExclusive);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PlainRows(*t), before);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
    ASSERT_EQ(remove(*t), 0) << s.Services->GetLastErrorMsg();
    const TPlainRows after = PlainRows(*t);
    EXPECT_EQ(after.size(), before.size() - c.Numbers.size());
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
    s.Close(t);
  }
}

// A statement of a transaction fails after a flush put part of it into
// the redo log, and the log cannot be read back to its mark. Its changes
// stay in the transaction, which can no longer commit: the commit takes
// the whole transaction back and fails naming why, and the next opener
// finds the rows of before it.
TEST(TransactionStatement, AStatementThatCannotGoBackToItsMarkKeepsItsTransactionFromCommitting) {
  UnreadableFileSystem fs;
  const std::string dir = "\\untaken\\";
  ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
  TPlainRows before;
  {
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kExclusive);
    ASSERT_NE(t, nullptr);
    before = PlainRows(*t);
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    s.Services->SetIsolationLevel(tilReadCommited);
    ASSERT_EQ(t->DeleteRecord(record, 5), 0);
    const TBmxTable::TChangeMark mark = t->MarkChanges();
    ASSERT_EQ(t->DeleteRecord(record, 9), 0);
    ASSERT_EQ(t->Flush(false), 0);
    ASSERT_EQ(t->DeleteRecord(record, 12), 0);
    fs.Unreadable = ".tra";
    EXPECT_EQ(t->UndoChangesSince(mark), 0);
    fs.Unreadable.clear();
    EXPECT_TRUE(t->GetUntakenStatement());
    s.Services->SetIsolationLevel(tilNone);
    s.Services->ClearLastError();
    EXPECT_LT(TBmxTable::CommitTransaction({t}), 0);
    EXPECT_EQ(s.Services->GetLastErrorNumber(), -err::Unknown);
    EXPECT_NE(s.Services->GetLastErrorDetail().find("rolled back"), std::string::npos)
        << s.Services->GetLastErrorMsg();
    EXPECT_FALSE(t->GetUntakenStatement());
    EXPECT_FALSE(t->HasRedoLog());
    EXPECT_EQ(PlainRows(*t), before);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
    s.Close(t);
  }
  EXPECT_FALSE(fs.FileExists(dir + "p.tra"));
  TEngineSession s(fs, dir);
  TBmxTable* t = s.Open("p", kExclusive);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(PlainRows(*t), before);
  s.Close(t);
}

// A read that fails as an index is opened says nothing of its file. The
// operation that meets it fails with the read error; once the file reads
// again, the same session opens the index, finds it in line with the
// records, and the same operation goes through, as it does in the next
// session.
TEST(TableIndexOpenFailure, AnIndexWhoseFileCouldNotBeReadIsOpenedAgainOnceItReads) {
  struct TCase {
    const char* What;
    std::function<int16_t(TBmxTable&)> Run;
  };
  const auto row = [](TBmxTable& t, int32_t code, const std::string& name) {
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    t.InitRecord(record);
    t.SetInt32(record, 2, false, code);
    t.SetAnsiString(record, 3, false, name);
    return record;
  };
  const TCase cases[] = {
      {"a search along it",
       [](TBmxTable& t) {
         std::vector<uint8_t> key(std::size_t(t.GetIndexFile(2)->GetStoredKeySize()), 0);
         return t.FindFirstIndexInfo(2, key.data());
       }},
      {"an append",
       [&](TBmxTable& t) {
         std::vector<uint8_t> record = row(t, 5000, "appended");
         return int16_t(std::min<int32_t>(t.AppendRecord(record, nullptr), 0));
       }},
      {"a change of its key",
       [&](TBmxTable& t) {
         std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
         if (t.ReadRecord(5, old) < 0) return int16_t(-1);
         std::vector<uint8_t> record = old;
         t.SetAnsiString(record, 3, false, "changed");
         return int16_t(std::min<int16_t>(t.ReplaceRecord(old, record, nullptr, 5), 0));
       }},
      {"a delete",
       [](TBmxTable& t) {
         std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
         return t.DeleteRecord(record, 5);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    UnreadableFileSystem fs;
    static int counter = 0;
    const std::string dir = "\\unreadopen" + std::to_string(++counter) + "\\";
    ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
    TPlainRows after;
    {
      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      const TPlainRows before = PlainRows(*t);
      fs.Unreadable = "ByName.ind";
      EXPECT_LT(c.Run(*t), 0);
      EXPECT_EQ(s.Services->GetLastErrorNumber(), -err::ReadError) << s.Services->GetLastErrorMsg();
      fs.Unreadable.clear();
      EXPECT_EQ(PlainRows(*t), before);
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
      EXPECT_EQ(c.Run(*t), 0) << s.Services->GetLastErrorMsg();
      after = PlainRows(*t);
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
      EXPECT_EQ(CheckFindings(s, *t), std::vector<std::string>());
      s.Close(t);
    }
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kExclusive);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PlainRows(*t), after);
    EXPECT_TRUE(testing::PlainIndexesAgree(*t, after));
    s.Close(t);
  }
}

// Before an append or a change, the unique index is searched for the new
// key. Whichever read fails on the way, a record whose key is there already
// is refused: a search that fails finds no duplicate, and is no answer that
// there is none. The records and both indexes stay as they were.
TEST(TableUniqueCheckFailure, ARecordWithADuplicateKeyIsRefusedWhicheverReadFails) {
  struct TCase {
    const char* What;
    std::function<int32_t(TBmxTable&)> Run;
  };
  const TCase cases[] = {
      {"an append",
       [](TBmxTable& t) {
         std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
         t.InitRecord(record);
         t.SetInt32(record, 2, false, 500);
         t.SetAnsiString(record, 3, false, "again");
         return t.AppendRecord(record, nullptr);
       }},
      {"a change",
       [](TBmxTable& t) {
         std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
         if (t.ReadRecord(7, old) < 0) return int32_t(-1);
         std::vector<uint8_t> record = old;
         t.SetInt32(record, 2, false, 500);
         return int32_t(t.ReplaceRecord(old, record, nullptr, 7));
       }},
  };
  for (const TCase& c : cases) {
    std::set<int16_t> errors;
    for (int32_t stop = 0;; ++stop) {
      SCOPED_TRACE(std::string(c.What) + ", read " + std::to_string(stop));
      FailingReadFileSystem fs;
      static int counter = 0;
      const std::string dir = "\\uniqueread" + std::to_string(++counter) + "\\";
      ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("p", kExclusive);
      ASSERT_NE(t, nullptr);
      t->SetEarlyReleaseOdds(0);
      const TPlainRows before = PlainRows(*t);
      // The unique index is open, its pages yet to be read: the search is
      // what reads them.
      ASSERT_TRUE(t->CheckIndexOpen(1, true));
      s.Services->ClearLastError();
      fs.Reads = 0;
      fs.FailAt = stop;
      const int32_t result = c.Run(*t);
      fs.FailAt = -1;
      EXPECT_LT(result, 0);
      const int16_t error = s.Services->GetLastErrorNumber();
      errors.insert(error);
      EXPECT_EQ(PlainRows(*t), before);
      EXPECT_TRUE(testing::PlainIndexesAgree(*t, before));
      s.Close(t);
      if (!fs.Failed) {
        EXPECT_EQ(error, -err::DuplicateKey);
        break;
      }
      ASSERT_LT(stop, 500);
    }
    // Reads failed in the search itself, and were reported as such.
    EXPECT_TRUE(errors.contains(-err::ReadError)) << c.What;
  }
}

// A read of a blob block that fails tells nothing of the file: the value's
// read fails with the read error, and once the file reads again neither the
// check nor the next write takes it for damaged. A read that fails during
// the check is reported as a read error.
TEST(TableBlobReadFailure, AReadThatFailsIsNoDamageOfTheFile) {
  // Values enough that the last ones lie beyond what the file's first
  // reads bring into the cache.
  static constexpr int32_t kRows = 60;
  struct TCase {
    const char* What;
    std::function<int32_t(TBmxTable&)> Run;
    // The value's read fails the call; the replace's write goes on, and
    // its flush fails where its journal cannot read what it saves.
    bool FailsWithTheRead;
  };
  const TCase cases[] = {
      {"a value read",
       [](TBmxTable& t) {
         std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
         if (t.ReadRecord(kRows - 1, record) < 0) return int32_t(-1);
         std::string value;
         return int32_t(t.ReadBlobData(record, 5, value));
       },
       true},
      {"a value replaced, its old chain given up",
       [](TBmxTable& t) { return int32_t(Replace(t, kRows - 1, RowOf(1000 + kRows - 1))); }, false},
  };
  const auto make = [](TMrvFileSystem& fs, const std::string& dir) {
    TEngineSession s(fs, dir);
    ASSERT_EQ(s.Create("c", 5, kColumns), 0);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
    for (int32_t i = 1; i <= kRows; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
    s.Close(t);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    UnreadableFileSystem fs;
    static int counter = 0;
    const std::string dir = "\\blobread" + std::to_string(++counter) + "\\";
    fs.ForcePath(dir);
    ASSERT_NO_FATAL_FAILURE(make(fs, dir));
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr);
    t->SetEarlyReleaseOdds(0);
    fs.Unreadable = ".blb";
    s.Services->ClearLastError();
    const int32_t result = c.Run(*t);
    if (c.FailsWithTheRead) {
      EXPECT_LT(result, 0);
      EXPECT_EQ(s.Services->GetLastErrorNumber(), -err::ReadError) << s.Services->GetLastErrorMsg();
    }
    fs.Unreadable.clear();
    EXPECT_EQ(CheckFindings(s, *t), std::vector<std::string>());
    // The file takes values again.
    EXPECT_EQ(Replace(*t, kRows, RowOf(2000)), 0) << s.Services->GetLastErrorMsg();
    std::vector<TRow> rows = Rows(*t);
    ASSERT_EQ(rows.size(), std::size_t(kRows));
    EXPECT_EQ(rows.back(), RowOf(2000));
    ExpectIndexAgrees(*t, rows);
    s.Close(t);
  }
  // The read fails during the check.
  UnreadableFileSystem fs;
  const std::string dir = "\\blobreadcheck\\";
  fs.ForcePath(dir);
  ASSERT_NO_FATAL_FAILURE(make(fs, dir));
  TEngineSession s(fs, dir);
  TBmxTable* t = s.Open("c", kExclusive);
  ASSERT_NE(t, nullptr);
  fs.Unreadable = ".blb";
  EXPECT_EQ(CheckFindings(s, *t), std::vector<std::string>{"Read error"});
  fs.Unreadable.clear();
  EXPECT_EQ(CheckFindings(s, *t), std::vector<std::string>());
  s.Close(t);
}
// Left alone, a statement writes its changes early once they hold more
// than the cache limit: with a cache smaller than them it writes steps and
// leaves the files of one written at its end; with a larger one it writes
// none.
TEST(EarlyWrite, AStatementWritesAheadOnceItsChangesPassTheCacheLimit) {
  for (const TStatement kind : {TStatement::Update, TStatement::DeleteSet}) {
    SCOPED_TRACE(testing::StatementName(kind));
    const TStatementRun whole = RunPlain(kind, true, -1);
    const TStatementRun small = RunPlain(kind, true, kTableBound, -1, kHeldAsSet, int32_t(kEarlyBound / 1024));
    const TStatementRun large = RunPlain(kind, true, kTableBound);
    EXPECT_GT(small.Steps, 0);
    EXPECT_EQ(large.Steps, 0);
    for (const TStatementRun* run : {&small, &large}) {
      EXPECT_EQ(run->Result, 0);
      EXPECT_FALSE(run->RowByRow);
      EXPECT_EQ(run->After, whole.After);
      EXPECT_EQ(run->Files, whole.Files);
    }
  }
}

// A journal that starts as ours but carries a version this build does not
// know was written by a build that knows it, and only such a build can
// tell what it puts back: the table is refused with the read error naming
// the journal, and journal and files are left as they are, whether what
// follows the header would add up as a journal of ours or not.
TEST(TableJournal, AJournalOfAVersionThisBuildDoesNotKnowIsKeptAndTheTableRefused) {
  for (const uint16_t version : {uint16_t(0), uint16_t(3), uint16_t(0xFFFF)}) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE("version " + std::to_string(version) + (whole ? "" : ", cut short"));
      TMrvMemoryFileSystem fs;
      static int counter = 0;
      const std::string dir = "\\journalversion" + std::to_string(++counter) + "\\";
      ASSERT_NO_FATAL_FAILURE(CopyPlainTable(fs, dir));
      const std::string journal = dir + "p.jnl";
      std::vector<uint8_t> bytes = Segment({}, dir + "p.dat", 8192, 0, std::vector<uint8_t>(100, 0xEE), version);
      if (!whole) bytes.resize(bytes.size() - 20);
      const int32_t handle = fs.CreateFile(journal);
      ASSERT_GE(handle, 0);
      ASSERT_EQ(fs.FileWrite(handle, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
      fs.CloseFile(handle);
      const std::vector<uint8_t> data = FileBytes(fs, dir + "p.dat");

      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("p", kExclusive, true);
      EXPECT_EQ(t, nullptr);
      if (t) s.Close(t);
      EXPECT_EQ(s.Services->GetLastErrorNumber(), -err::ReadError);
      EXPECT_NE(s.Services->GetLastErrorDetail().find("p.jnl"), std::string::npos)
          << s.Services->GetLastErrorMsg();
      EXPECT_EQ(FileBytes(fs, journal), bytes);
      EXPECT_EQ(FileBytes(fs, dir + "p.dat"), data);
    }
  }
}
}  // namespace
}  // namespace brenmox
