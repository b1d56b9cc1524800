// Commits per second of small transactions: each inserts one row (Key
// integer, Name text, Value integer, an index on Key) and commits. Ours
// with and without secure flush against SQLite with synchronous=FULL and
// synchronous=OFF (rollback journal, its default), on the same disk in the
// same run. "ratio" is our commits per second divided by SQLite's at the
// matching setting: above 1 means ours is faster.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tempfiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenmox::bmxtable::TBmxTable;

// Times a loop of one-row transactions on two engines and turns the elapsed seconds into rates.
// Each side works in a scratch directory of its own, sets up its table before the clock starts and
// returns only the seconds of the loop. Failed checks throw, so scratch directories are removed
// during unwinding, and the benchmark function turns the exception into a skipped run. Our side
// first creates the table with one object, then opens it with a second one held by the relation
// slots.
void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

class BenchDirectory {
public:
  BenchDirectory() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temporary directory");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable buffer;
    // afterwards it holds the real path.
    std::string pattern = base + "/bmxcommit-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
    Path = pattern;
  }
  ~BenchDirectory() {
    // The error_code overload reports failure without throwing, because an exception leaving a
    // destructor during unwinding would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  std::string Path;
};

// Seconds for `commits` transactions of one row each.
double RunOurs(int32_t commits, bool secure) {
  // Declared first, so it is destroyed last: the directory goes away after the table, services and
  // file system that use it.
  BenchDirectory dir;
  brenmox::TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  brenmox::TBmxPageManager manager;
  manager.RegisterClient(1, 4096);
  brenmox::TBmxServices services(1);
  services.SetDataFileSystem(&fs);
  services.SetLockFileSystem(&fs);
  services.SetOSFileSystem(&fs);
  services.SetCoder(std::make_unique<brenmox::testing::TTestCoder>(1));
  auto slots = std::make_unique<brenmox::TBmxRelationSlots>(&services);
  {
    // The creating object lives in its own scope and is gone before a second one opens the same
    // file exclusively.
    TBmxTable t(&services);
    t.SetPageManager(&manager);
    t.SetFileName("bench.dat");
    t.InitDataFile(5);
    // The order of these calls gives the columns the numbers 1 to 3 used by the Set calls in the
    // loop.
    Require(t.GetDataFile()->AddColumn("Key", 16, 0, 0, "", u"") == 0, "AddColumn");
    Require(t.GetDataFile()->AddColumn("Name", 1, 20, 0, "", u"") == 0, "AddColumn");
    Require(t.GetDataFile()->AddColumn("Value", 16, 0, 0, "", u"") == 0, "AddColumn");
    brenmox::TMrvObjectList keys(true);
    keys.Add(new brenmox::TBmxCandidateKeyDef("", "Key", true));
    Require(t.NewFile(&keys, nullptr) == 0, "NewFile");
  }
  auto owned = std::make_unique<TBmxTable>(&services);
  owned->SetPageManager(&manager);
  owned->SetFileName("bench.dat");
  owned->SetRights(uint16_t(15 | brenmox::bmxtable::RightExclusive | (secure ? brenmox::bmxtable::RightSecureFlush : 0)));
  // Ownership moves into the slots below; this plain pointer stays usable until slots.reset().
  TBmxTable* table = owned.get();
  Require(slots->AddRelation(std::move(owned)) > 0, "slot");
  Require(table->Open(false) == 0, "Open");
  // The record size is read from the opened table, and the one buffer is reused for every row.
  std::vector<uint8_t> record(std::size_t(table->GetRecordSize()), 0);
  const auto start = Clock::now();
  for (int32_t i = 1; i <= commits; ++i) {
    services.SetIsolationLevel(brenmox::tilReadCommited);
    std::fill(record.begin(), record.end(), uint8_t(0));
    table->SetInt32(record, 1, false, i);
    table->SetAnsiString(record, 2, false, "name" + std::to_string(i));
    table->SetInt32(record, 3, false, i * 7);
    Require(table->AppendRecord(record, nullptr) > 0, "append");
    Require(TBmxTable::CommitTransaction({table}) == 0, "commit");
    // The level is set back after the commit and before EndWrite, so each pass starts from the
    // same state.
    services.SetIsolationLevel(brenmox::tilNone);
    table->EndWrite();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked after the clock has stopped: a row count other than the number of commits fails the
  // run.
  Require(table->GetRecordCount() == commits, "rows");
  table->Close();
  // Destroys the table before the page manager client registered above is unregistered.
  slots.reset();
  manager.UnregisterClient(1, 4096);
  return seconds;
}

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before being freed and the copy
    // travels in the exception.
    const std::string text = message ? message : "sqlite3_exec";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

double RunSqlite(int32_t commits, bool full) {
  BenchDirectory dir;
  sqlite3* db = nullptr;
  Require(sqlite3_open((dir.Path + "/bench.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
  Exec(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  // An INTEGER PRIMARY KEY is SQLite's rowid itself, so the key needs no separate index.
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  Require(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK, "prepare");
  const auto start = Clock::now();
  for (int32_t i = 1; i <= commits; ++i) {
    Exec(db, "BEGIN");
    const std::string name = "name" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, i * 7);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
    Exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

void BM_CommitsVsSqlite(benchmark::State& state) {
  const auto commits = int32_t(state.range(0));
  const bool secure = state.range(1) != 0;
  double ours = 0, theirs = 0;
  try {
    for (auto _ : state) {
      const double o = RunOurs(commits, secure);
      const double s = RunSqlite(commits, secure);
      ours += o;
      theirs += s;
      // Only our time becomes the reported benchmark time; SQLite's shows up in the counters
      // alone.
      state.SetIterationTime(o);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations()) * commits;
  state.counters["ours_commits_per_s"] = n / ours;
  state.counters["sqlite_commits_per_s"] = n / theirs;
  // The commit count cancels out, so dividing times gives the ratio of rates: 300 commits in 1.5 s
  // against 3 s are 200 and 100 per second, ratio 2.
  state.counters["ratio"] = theirs / ours;
}
// The pairs arrive as state.range(0) and state.range(1); UseManualTime makes the library take the
// value given to SetIterationTime.
BENCHMARK(BM_CommitsVsSqlite)
    ->ArgNames({"commits", "secure"})
    ->Args({300, 1})
    ->Args({3000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
