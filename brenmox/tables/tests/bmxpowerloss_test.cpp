// Tables opened with secure flush keep every commit that returned through
// a power loss at any instant, whole: the files a power loss may leave
// (brenmox/foundation/tests/mrvpowerlossfs.h) always open to the rows of
// the last commit that returned, or of the one under way. A flush or write
// that fails fails its commit, and a reopen shows exactly the commits that
// returned.
//
// BMX_POWERLOSS_CUTS sets how many cut points the power-loss test draws
// (default 150, each with two images).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/tests/mrvpowerlossfs.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TPowerLossFileSystem;
using testing::TTableColumn;

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;
constexpr uint16_t kSecure = kExclusive | bmxtable::RightSecureFlush;

const std::vector<TTableColumn> kColumns = {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Data", 11}};

struct TRow {
  int32_t Code = 0;
  std::string Name, Data;
  friend bool operator==(const TRow&, const TRow&) = default;
};

TRow RowOf(int32_t i) {
  return TRow{i, "name" + std::to_string(i % 7), std::string(std::size_t(300 + i * 41), char('A' + i % 26))};
}

int16_t Append(TBmxTable& t, const TRow& row) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  if (t.InitRecord(record) < 0) return -1;
  t.SetInt32(record, 2, false, row.Code);
  t.SetAnsiString(record, 3, false, row.Name);
  TBmxBlobDataList blobs = {{4, row.Data, u""}};
  return t.AppendRecord(record, &blobs);
}

int16_t Replace(TBmxTable& t, int32_t n, const TRow& row) {
  std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
  if (t.ReadRecord(n, old) < 0) return -1;
  std::vector<uint8_t> record = old;
  t.SetInt32(record, 2, false, row.Code);
  t.SetAnsiString(record, 3, false, row.Name);
  TBmxBlobDataList blobs = {{4, row.Data, u""}};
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
    EXPECT_GE(t.ReadBlobData(record, 4, row.Data), 0);
    rows.push_back(row);
  }
  return rows;
}

// Every record appears once in index 1 (unique over Code), codes ascending.
bool IndexAgrees(TBmxTable& t, const std::vector<TRow>& rows) {
  if (!t.CheckIndexOpen(1, true)) return false;
  std::vector<uint8_t> key(std::size_t(t.GetIndexFile(1)->GetStoredKeySize()), 0);
  std::vector<int32_t> seen, codes;
  for (int16_t r = t.FindFirstIndexInfo(1, key.data()); r == 0; r = t.FindNextIndexInfo(1, key.data())) {
    const int32_t n = GetKeyRecordNo(key.data());
    if (n < 1 || n > int32_t(rows.size())) return false;
    seen.push_back(n);
    codes.push_back(rows[std::size_t(n) - 1].Code);
  }
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] != int32_t(i + 1)) return false;
  return seen.size() == rows.size() && std::is_sorted(codes.begin(), codes.end());
}

struct TState {
  std::vector<TRow> C, D;
  friend bool operator==(const TState&, const TState&) = default;
};

// Two tables, "c" with a unique index, and `rows` rows in each.
void MakeTables(TMrvFileSystem& fs, const std::string& dir, int32_t rows = 8) {
  fs.ForcePath(dir);
  TEngineSession s(fs, dir);
  ASSERT_EQ(s.Create("c", 5, kColumns), 0);
  ASSERT_EQ(s.Create("d", 5, kColumns), 0);
  TBmxTable* c = s.Open("c", kExclusive);
  TBmxTable* d = s.Open("d", kExclusive);
  ASSERT_TRUE(c && d);
  ASSERT_EQ(c->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
  for (int32_t i = 1; i <= rows; ++i) {
    ASSERT_GT(Append(*c, RowOf(i)), 0);
    ASSERT_GT(Append(*d, RowOf(100 + i)), 0);
  }
  ASSERT_EQ(c->Flush(false), 0);
  ASSERT_EQ(d->Flush(false), 0);
  s.Close(c);
  s.Close(d);
}

// What the writer saw of its commits.
struct TOutcome {
  int32_t Committed = 0;  // commits that returned success
  int16_t Failure = 0;    // the result of the one that failed
  int16_t FailureNumber = 0;  // its last error
};

// The writer: commits of every kind, each counted once it returned;
// `states` (when given) gets the rows after each. At the first commit that
// fails the writer stops, and with `dies` its process dies right there, so
// that nothing after the failure reaches the files.
void Work(TEngineSession& s, TOutcome& outcome, std::vector<TState>* states, TPowerLossFileSystem* dies = nullptr) {
  TBmxTable* c = s.Open("c", kSecure);
  TBmxTable* d = c ? s.Open("d", kSecure) : nullptr;
  if (!c || !d) return;
  c->SetEarlyReleaseOdds(0);
  d->SetEarlyReleaseOdds(0);
  // A change or commit that fails ends the work there.
  auto fail = [&](int16_t r) {
    outcome.Failure = r;
    outcome.FailureNumber = s.Services->GetLastErrorNumber();
    if (dies) dies->Dead = true;
    return false;
  };
  auto ok = [&](int16_t r) { return r >= 0 || fail(r); };
  auto done = [&](int16_t r) {
    if (r != 0) return fail(r);
    ++outcome.Committed;
    if (states) states->push_back({Rows(*c), Rows(*d)});
    return true;
  };
  auto begin = [&] { s.Services->SetIsolationLevel(tilReadCommited); };
  auto end = [&] { s.Services->SetIsolationLevel(tilNone); };
  // A transaction over both tables: a commit record.
  begin();
  if (!ok(Replace(*c, 3, RowOf(103))) || !ok(Append(*c, RowOf(201))) || !ok(Append(*d, RowOf(301))) ||
      !ok(Delete(*d, 2)))
    return;
  int16_t r = TBmxTable::CommitTransaction({c, d});
  end();
  if (!done(r)) return;
  // A transaction over one table, flushed half-way.
  begin();
  if (!ok(Delete(*c, 1)) || !ok(Append(*c, RowOf(202))) || !ok(c->Flush(false)) || !ok(Replace(*c, 4, RowOf(104))))
    return;
  r = TBmxTable::CommitTransaction({c, d});
  end();
  if (!done(r)) return;
  // A transaction over one table committed in its only flush: its log
  // held nothing before that flush.
  begin();
  if (!ok(Append(*c, RowOf(204))) || !ok(Replace(*c, 5, RowOf(105))) || !ok(Delete(*c, 6))) return;
  r = TBmxTable::CommitTransaction({c, d});
  end();
  if (!done(r)) return;
  // Outside a transaction each change is its own commit: it is written out
  // before it returns (and forced to the disk under secure flush); the flush
  // after them has nothing left to do.
  auto single = [&](int16_t r) { return r < 0 ? fail(r) : done(0); };
  if (!single(Append(*d, RowOf(302))) || !single(Replace(*d, 1, RowOf(303))) || !done(d->Flush(false))) return;
  // Both tables again, each flushed on the way.
  begin();
  if (!ok(Append(*c, RowOf(203))) || !ok(c->Flush(false)) || !ok(Replace(*d, 3, RowOf(304))) ||
      !ok(d->Flush(false)) || !ok(Delete(*c, 2)) || !ok(Append(*d, RowOf(305))))
    return;
  r = TBmxTable::CommitTransaction({c, d});
  end();
  if (!done(r)) return;
  s.Close(c);
  s.Close(d);
}

// The rows the image in `dir` opens to, with both tables checked whole;
// false when a table does not open.
bool OpenState(const std::string& dir, TState& state, std::string& why) {
  TMrvMemoryFileSystem fs;
  TEngineSession s(fs, dir);
  TBmxTable* c = s.Open("c", kExclusive);
  if (!c) {
    why = "c: " + s.Services->GetLastErrorMsg();
    return false;
  }
  TBmxTable* d = s.Open("d", kExclusive);
  if (!d) {
    why = "d: " + s.Services->GetLastErrorMsg();
    return false;
  }
  state = {Rows(*c), Rows(*d)};
  if (!IndexAgrees(*c, state.C)) {
    why = "index of c";
    return false;
  }
  s.Close(c);
  s.Close(d);
  return true;
}

int32_t CutPoints() {
  const char* text = std::getenv("BMX_POWERLOSS_CUTS");
  const int32_t n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 150;
}

int32_t NextRun() {
  static int32_t run = 0;
  return ++run;
}

// The work without a failure: the states after each commit, and the
// changes, flush calls and write calls it makes.
struct TFullRun {
  std::vector<TState> States;
  int64_t Changes = 0, FlushCalls = 0, WriteCalls = 0;
};

void RunFully(TFullRun& full) {
  TPowerLossFileSystem fs;
  const std::string dir = "\\plfull" + std::to_string(NextRun()) + "\\";
  MakeTables(fs, dir);
  {
    TEngineSession s(fs, dir);
    TBmxTable* c = s.Open("c", kExclusive);
    TBmxTable* d = s.Open("d", kExclusive);
    ASSERT_TRUE(c && d);
    full.States.push_back({Rows(*c), Rows(*d)});
    s.Close(c);
    s.Close(d);
  }
  const int64_t changes = fs.Changes, flushes = fs.FlushCalls, writes = fs.WriteCalls;
  TOutcome outcome;
  {
    TEngineSession s(fs, dir);
    Work(s, outcome, &full.States);
  }
  full.Changes = fs.Changes - changes;
  full.FlushCalls = fs.FlushCalls - flushes;
  full.WriteCalls = fs.WriteCalls - writes;
  ASSERT_EQ(outcome.Committed, 7);
  ASSERT_EQ(full.States.size(), 8u);
  EXPECT_GT(fs.FileFlushes, 0);
  EXPECT_GT(fs.DirectoryFlushes, 0);
}

// Whether `found` is the state after the commits that returned, or after
// the one under way.
bool BeforeOrAfter(const std::vector<TState>& states, const TOutcome& outcome, const TState& found) {
  const std::size_t committed = std::size_t(outcome.Committed);
  return found == states[committed] || (committed + 1 < states.size() && found == states[committed + 1]);
}

TEST(PowerLoss, EveryCommitThatReturnedSurvivesWholeAtAnyCut) {
  TFullRun full;
  ASSERT_NO_FATAL_FAILURE(RunFully(full));
  const std::vector<TState>& states = full.States;
  const int64_t first = 0, last = full.Changes;
  std::mt19937_64 random(20261216);
  const int32_t cuts = CutPoints();
  for (int32_t cut = 0; cut < cuts; ++cut) {
    // The first few cuts walk the start of the work, the rest are drawn.
    const int64_t at = cut < 20 ? first + cut : first + int64_t(random() % uint64_t(last - first + 1));
    TPowerLossFileSystem fs;
    const int32_t run = NextRun();
    const std::string dir = "\\pl" + std::to_string(run) + "\\";
    MakeTables(fs, dir);
    fs.FlushEverything();
    fs.DieAt = fs.Changes + (at - first);
    TOutcome outcome;
    {
      TEngineSession s(fs, dir);
      Work(s, outcome, nullptr);
    }
    const std::size_t committed = std::size_t(outcome.Committed);
    for (int image = 0; image < 2; ++image) {
      // The files name each other by their full names: the image lies
      // where they did.
      const std::string imageDir = dir;
      fs.BuildImage(random, dir, imageDir);
      TState found;
      std::string why;
      ASSERT_TRUE(OpenState(imageDir, found, why)) << "cut at change " << at << ": " << why;
      const bool fits = BeforeOrAfter(states, outcome, found);
      EXPECT_TRUE(fits) << "cut at change " << at << " after " << committed << " commits: c has "
                        << found.C.size() << " rows, d " << found.D.size();
      if (!fits) return;
    }
  }
}

// A flush that fails (once, or from then on for good) or a write that
// fails (disk full, EIO), at each call of the work in turn: the commit it
// belongs to fails with the write error, and neither a reopen nor a power
// loss right after loses a commit that returned or shows a mixed state.
TEST(FlushFailure, AFailedFlushOrWriteFailsItsCommitAndLosesNoneThatReturned) {
  TFullRun full;
  ASSERT_NO_FATAL_FAILURE(RunFully(full));
  struct TCase {
    const char* Name;
    bool Flush;
    bool Forever;
    uint32_t Error;
  } cases[] = {
      {"a flush fails once", true, false, 1117},
      {"every flush fails from one on", true, true, 1117},
      {"a write fails, disk full", false, false, 112},
      {"every write fails from one on, EIO", false, true, 1117},
  };
  std::mt19937_64 random(7);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t calls = c.Flush ? full.FlushCalls : full.WriteCalls;
    int64_t failed = 0;
    for (int64_t k = 0; k < calls; ++k) {
      TPowerLossFileSystem fs;
      const int32_t run = NextRun();
      const std::string dir = "\\pf" + std::to_string(run) + "\\";
      MakeTables(fs, dir);
      fs.FlushEverything();
      if (c.Flush) {
        fs.FailFlushAt = fs.FlushCalls + k;
        fs.FailFlushForever = c.Forever;
        fs.FlushError = c.Error;
      } else {
        fs.FailWriteAt = fs.WriteCalls + k;
        fs.FailWriteForever = c.Forever;
        fs.WriteError = c.Error;
      }
      TOutcome outcome;
      {
        TEngineSession s(fs, dir);
        Work(s, outcome, nullptr, &fs);
      }
      if (outcome.Failure != 0) {
        ++failed;
        EXPECT_EQ(std::abs(outcome.FailureNumber), bmxtable::err::WriteFile) << "call " << k;
      } else {
        // Only a flush after a commit point (a log deleted once the commit
        // record is on the disk) leaves its commit standing.
        EXPECT_EQ(outcome.Committed, int32_t(full.States.size()) - 1) << "call " << k;
      }
      // The files as they are (a reopen), then as a power loss may leave
      // them, in the same place: they name each other by their full names.
      for (const bool image : {false, true}) {
        if (image) fs.BuildImage(random, dir, dir);
        TState found;
        std::string why;
        ASSERT_TRUE(OpenState(dir, found, why)) << "call " << k << (image ? ", image: " : ": ") << why;
        EXPECT_TRUE(BeforeOrAfter(full.States, outcome, found))
            << "call " << k << (image ? ", image" : "") << ": after " << outcome.Committed << " commits c has "
            << found.C.size() << " rows, d " << found.D.size();
      }
    }
    EXPECT_GT(failed, 0);
  }
}

// Without secure flush a power loss may bring a redo log back with its
// header never written: zeros where it belongs, alone or before records.
// The next opener takes it for its dead writer's and opens the table with
// its rows, instead of refusing it as locked by another session for good.
TEST(PowerLoss, ALogWhoseHeaderNeverReachedTheDiskDoesNotKeepItsTableLocked) {
  struct TCase {
    const char* Name;
    std::size_t Size;
  } cases[] = {{"header of zeros alone", 8}, {"zeros with a torn tail", 300}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMrvMemoryFileSystem fs;
    const std::string dir = "\\plzero" + std::to_string(NextRun()) + "\\";
    MakeTables(fs, dir);
    std::vector<TRow> before;
    {
      TEngineSession s(fs, dir);
      TBmxTable* t = s.Open("c", kExclusive);
      ASSERT_NE(t, nullptr);
      before = Rows(*t);
      s.Close(t);
    }
    const int32_t log = fs.CreateFile(dir + "c.tra");
    ASSERT_GE(log, 0);
    const std::vector<uint8_t> zeros(c.Size, 0);
    ASSERT_EQ(fs.FileWrite(log, 0, zeros.data(), int32_t(zeros.size())), int32_t(zeros.size()));
    fs.CloseFile(log);
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("c", kExclusive);
    ASSERT_NE(t, nullptr) << s.Services->GetLastErrorMsg();
    EXPECT_EQ(Rows(*t), before);
    // A write lock takes the log over and begins a transaction's own.
    s.Services->SetIsolationLevel(tilReadCommited);
    EXPECT_GT(Append(*t, RowOf(500)), 0) << s.Services->GetLastErrorMsg();
    EXPECT_EQ(t->CommitModifications(), 0);
    s.Services->SetIsolationLevel(tilNone);
    EXPECT_EQ(t->GetRecordCount(), int32_t(before.size()) + 1);
    s.Close(t);
    EXPECT_FALSE(fs.FileExists(dir + "c.tra"));
  }
}

// A table made with secure flush, and an index made on a table open with
// it, are on the disk once the call returned: a power loss right after
// (the process dies as the call returns) leaves them whole.
TEST(PowerLoss, ATableOrIndexMadeWithSecureFlushIsOnTheDiskOnceTheCallReturned) {
  std::mt19937_64 random(63);
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "table");
    TPowerLossFileSystem fs;
    const std::string dir = "\\plmake" + std::to_string(NextRun()) + "\\";
    if (index)
      MakeTables(fs, dir);
    else
      fs.ForcePath(dir);
    fs.FlushEverything();
    {
      TEngineSession s(fs, dir);
      if (index) {
        TBmxTable* c = s.Open("c", kSecure);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->CreateIndex("ByName", "Name", false, 0, nullptr), 2) << s.Services->GetLastErrorMsg();
      } else {
        ASSERT_EQ(s.Create("e", 5, kColumns, {}, {}, bmxtable::RightSecureFlush), 0);
      }
      fs.Dead = true;
    }
    for (int image = 0; image < 4; ++image) {
      fs.BuildImage(random, dir, dir);
      TMrvMemoryFileSystem view;
      TEngineSession s(view, dir);
      TBmxTable* t = s.Open(index ? "c" : "e", kExclusive);
      ASSERT_NE(t, nullptr) << s.Services->GetLastErrorMsg();
      if (index) {
        // The new index opens and names every record.
        ASSERT_TRUE(t->CheckIndexOpen(2, true));
        std::vector<uint8_t> key(std::size_t(t->GetIndexFile(2)->GetStoredKeySize()), 0);
        int32_t keys = 0;
        for (int16_t r = t->FindFirstIndexInfo(2, key.data()); r == 0; r = t->FindNextIndexInfo(2, key.data())) ++keys;
        EXPECT_EQ(keys, t->GetRecordCount());
        EXPECT_EQ(t->GetRecordCount(), 8);
      } else {
        EXPECT_EQ(t->GetRecordCount(), 0);
      }
      s.Close(t);
    }
  }
}

// A statement on a table with secure flush whose changes go to the files
// ahead of its flush, in several steps: a power loss at any change leaves
// the rows of before or those of after, and once the statement returned,
// those of after.
TEST(PowerLoss, AStatementWrittenAheadOfItsFlushSurvivesWholeOrNotAtAll) {
  constexpr int32_t kRows = 1000;
  const auto rowsOf = [](TMrvFileSystem& fs, const std::string& dir, testing::TPlainRows& rows, std::string& why) {
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kExclusive);
    if (!t) {
      why = s.Services->GetLastErrorMsg();
      return false;
    }
    rows = testing::PlainRows(*t);
    const bool agree = testing::PlainIndexesAgree(*t, rows);
    s.Close(t);
    if (!agree) why = "the indexes do not agree with the records";
    return agree;
  };
  // The statement holds several times this bound in changed pages.
  constexpr int64_t kEarlyBound = 64 * 1024;
  const auto work = [](TPowerLossFileSystem& fs, const std::string& dir, int32_t& steps) {
    TEngineSession s(fs, dir);
    TBmxTable* t = s.Open("p", kSecure);
    if (!t) return int16_t(-1);
    t->SetEarlyWriteBound(kEarlyBound);
    const int16_t result = testing::RunStatement(*t, testing::TStatement::Update, true, &steps);
    s.Close(t);
    return result;
  };
  const auto make = [&](TPowerLossFileSystem& fs) {
    const std::string dir = "\\plearly" + std::to_string(NextRun()) + "\\";
    EXPECT_EQ(testing::MakePlainTable(fs, dir, kRows, bmxtable::RightSecureFlush), 0);
    fs.FlushEverything();
    return dir;
  };
  testing::TPlainRows before, after;
  int64_t changes = 0;
  {
    TPowerLossFileSystem fs;
    const std::string dir = make(fs);
    std::string why;
    ASSERT_TRUE(rowsOf(fs, dir, before, why)) << why;
    const int64_t start = fs.Changes;
    int32_t steps = 0;
    ASSERT_EQ(work(fs, dir, steps), 0);
    ASSERT_GT(steps, 1);
    changes = fs.Changes - start;
    ASSERT_TRUE(rowsOf(fs, dir, after, why)) << why;
    ASSERT_NE(after, before);
  }
  std::mt19937_64 random(20261218);
  const int32_t cuts = CutPoints();
  for (int32_t cut = 0; cut < cuts; ++cut) {
    const int64_t at = cut < 20 ? cut : int64_t(random() % uint64_t(changes + 1));
    TPowerLossFileSystem fs;
    const std::string dir = make(fs);
    fs.DieAt = fs.Changes + at;
    int32_t steps = 0;
    const bool returned = work(fs, dir, steps) == 0 && !fs.Dead;
    for (int image = 0; image < 2; ++image) {
      fs.BuildImage(random, dir, dir);
      TMrvMemoryFileSystem opened;
      testing::TPlainRows rows;
      std::string why;
      ASSERT_TRUE(rowsOf(opened, dir, rows, why)) << "cut at change " << at << ": " << why;
      EXPECT_TRUE(rows == after || (!returned && rows == before))
          << "cut at change " << at << (returned ? " after the statement returned" : "") << ": " << rows.size()
          << " rows";
    }
  }
}

}  // namespace
}  // namespace brenmox
