// The table component against SQLite doing the same work in the same run,
// on a disk table T (ID integer, GRP integer, V float, NAME varchar(20))
// with a unique primary key on ID:
//   append  every row added with Append, four field assignments and Post,
//           all in one transaction (SQLite: a prepared INSERT stepped once
//           per row in one transaction, synchronous=OFF);
//   read    every row read from first to last, each of the four fields
//           taken by value (SQLite: a prepared SELECT of the four columns
//           stepped to its end).
// SQLite's table keeps its rows apart from the unique index on ID, as ours
// does. Both sides fold what they read into a checksum; a mismatch aborts
// the run. Counters: rows per second of each side and the ratio ours /
// SQLite (above 1: ours is faster).
//
// Rows: 100,000 and 1,000,000 (select one with --benchmark_filter).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/db/fields.h"
#include "platform/tempfiles.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"

namespace {

using namespace valdrin;

// Seconds on a steady clock that never runs backwards. Its zero point is arbitrary, so only the
// difference of two calls means anything, and that difference includes waits for the disk.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The unsigned multiplication wraps at 2^32 before the remainder is taken, so the result lies in 0
// to 999 and neighbouring keys land far apart: key 1 gives 761, key 2 gives 226.
int32_t GroupOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 2654435761u % 1000); }
// Steps of a quarter are exact in binary floating point, so Fold can multiply by 4 and get a whole
// number: key 1 gives -999.75, which folds as -3999.
double ValueOf(int32_t key) { return static_cast<double>(key) * 0.25 - 1000.0; }
void NameOf(int32_t key, char (&name)[24]) { std::snprintf(name, sizeof name, "name %d", key); }

// The running sum is multiplied before each addition, so the result depends on row order as well
// as on the values; both sides must read rows in the order they were added. Overflow simply wraps,
// as the arithmetic is unsigned. For key 1 and a sum of 0, the first line gives 31 + 761 = 792,
// the second 792 * 1000003 - 3999 = 791998377, and the name's bytes follow.
uint64_t Fold(uint64_t sum, int64_t a, int64_t b, double v, const char* name, size_t length) {
  sum = sum * 1000003u + static_cast<uint64_t>(a) * 31u + static_cast<uint64_t>(b);
  sum = sum * 1000003u + static_cast<uint64_t>(std::llround(v * 4));
  for (size_t i = 0; i < length; ++i) sum = sum * 131u + static_cast<unsigned char>(name[i]);
  return sum;
}

struct ScratchDir {
  std::filesystem::path Path;
  ScratchDir() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temp directory");
    std::random_device seed;
    Path = std::filesystem::path(base) /
           ("vld-components-bench-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(Path);
  }
  ~ScratchDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
};

// Append and Read are seconds; Sum and Rows are gathered while reading, so they describe what came
// back rather than what was written.
struct Times {
  double Append = 0;
  double Read = 0;
  uint64_t Sum = 0;
  int64_t Rows = 0;
};

// --- ours -------------------------------------------------------------------------------------------

Times RunOurs(int32_t rows, const std::filesystem::path& dir) {
  Times t;
  const std::string file = (dir / "rows.vdb").string();
  StartVldComponents();
  {
    // The enclosing block destroys the table first, then the database, and both before
    // StopVldComponents runs.
    TVldDatabase db(nullptr);
    db.SetDatabaseName("BENCH");
    db.SetDatabaseFileName(file);
    db.SilentMode = true;
    db.CreateDatabase();
    db.Open();
    TVldTable table(nullptr);
    table.SetDatabaseName("BENCH");
    table.SetTableName("T");
    table.FieldDefs().Add("ID", platform::ftInteger, 0, true);
    table.FieldDefs().Add("GRP", platform::ftInteger);
    table.FieldDefs().Add("V", platform::ftFloat);
    table.FieldDefs().Add("NAME", platform::ftString, 20);
    table.IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
    table.CreateTable();
    table.Open();
    // The fields are looked up by name once, outside the clock, so the loop pays only for the
    // assignments.
    platform::TField* id = table.FieldByName("ID");
    platform::TField* grp = table.FieldByName("GRP");
    platform::TField* v = table.FieldByName("V");
    platform::TField* name = table.FieldByName("NAME");
    char text[24];
    double start = Now();
    db.StartTransaction();
    for (int32_t key = 1; key <= rows; ++key) {
      table.Append();
      id->SetAsInteger(key);
      grp->SetAsInteger(GroupOf(key));
      v->SetAsFloat(ValueOf(key));
      NameOf(key, text);
      name->SetAsString(text);
      table.Post();
    }
    // The commit belongs to the measured time, as it does on the SQLite side; closing the table
    // does not.
    db.Commit();
    t.Append = Now() - start;
    table.Close();

    table.Open();
    // The table was closed and opened again, so the field pointers are fetched anew instead of
    // reusing those from before Close.
    id = table.FieldByName("ID");
    grp = table.FieldByName("GRP");
    v = table.FieldByName("V");
    name = table.FieldByName("NAME");
    start = Now();
    for (table.First(); !table.Eof(); table.Next()) {
      const std::string n = name->AsString();
      t.Sum = Fold(t.Sum, id->AsInteger(), grp->AsInteger(), v->AsFloat(), n.data(), n.size());
      ++t.Rows;
    }
    t.Read = Now() - start;
  }
  StopVldComponents();
  return t;
}

// --- SQLite -------------------------------------------------------------------------------------------

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  // sqlite3_errmsg describes the latest failed call on the connection, so the check has to come
  // directly after the call it judges.
  if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Owns one prepared statement. It must end before the connection does, because sqlite3_close
// refuses while statements are unfinalized. If preparing fails, S stays null and the constructor
// throws, leaving nothing to finalize.
struct Statement {
  sqlite3_stmt* S = nullptr;
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &S, nullptr), db); }
  ~Statement() { sqlite3_finalize(S); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

Times RunSqlite(int32_t rows, const std::filesystem::path& dir) {
  Times t;
  sqlite3* raw = nullptr;
  const std::string file = (dir / "rows.sqlite").string();
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    // sqlite3_open usually hands back a handle even when it fails, and that handle still has to be
    // closed.
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + file);
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto exec = [&](const char* sql) { Check(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), db.get()); };
  exec("PRAGMA synchronous=OFF");
  // The page size only takes effect while the database is still empty, so this precedes the first
  // CREATE.
  exec("PRAGMA page_size=4096");
  // Without PRIMARY KEY, id does not become an alias of the rowid, so the unique index is a
  // separate tree that each insert must also maintain.
  exec("CREATE TABLE t(id INTEGER NOT NULL, grp INTEGER, v REAL, name VARCHAR(20))");
  exec("CREATE UNIQUE INDEX t_id ON t(id)");
  char text[24];
  double start = Now();
  {
    exec("BEGIN");
    Statement insert(db.get(), "INSERT INTO t(id, grp, v, name) VALUES(?, ?, ?, ?)");
    for (int32_t key = 1; key <= rows; ++key) {
      sqlite3_bind_int(insert.S, 1, key);
      sqlite3_bind_int(insert.S, 2, GroupOf(key));
      sqlite3_bind_double(insert.S, 3, ValueOf(key));
      NameOf(key, text);
      // SQLITE_STATIC makes SQLite use the buffer without copying it, so text must stay unchanged
      // until the step below has finished.
      sqlite3_bind_text(insert.S, 4, text, -1, SQLITE_STATIC);
      Check(sqlite3_step(insert.S), db.get(), SQLITE_DONE);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert.S);
    }
    exec("COMMIT");
  }
  t.Append = Now() - start;

  start = Now();
  {
    Statement read(db.get(), "SELECT id, grp, v, name FROM t");
    int rc;
    while ((rc = sqlite3_step(read.S)) == SQLITE_ROW) {
      const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(read.S, 3));
      // Asked for after the text, so that the length is that of the UTF-8 form just returned. The
      // pointer holds only until the next step.
      const auto length = static_cast<size_t>(sqlite3_column_bytes(read.S, 3));
      t.Sum = Fold(t.Sum, sqlite3_column_int(read.S, 0), sqlite3_column_int(read.S, 1),
                   sqlite3_column_double(read.S, 2), n, length);
      ++t.Rows;
    }
    // The loop ends on any code but SQLITE_ROW; this tells the regular end from an error.
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Read = Now() - start;
  return t;
}

// ------------------------------------------------------------------------------------------------------

void BM_TableComponentVsSqlite(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  Times ours, theirs;
  for (auto _ : state) {
    ScratchDir dir;
    ours = RunOurs(rows, dir.Path);
    theirs = RunSqlite(rows, dir.Path);
  }
  // The row counts are compared too, since equal sums alone would also pass if both sides read
  // nothing.
  if (ours.Sum != theirs.Sum || ours.Rows != rows || theirs.Rows != rows) {
    state.SkipWithError("the two sides read different data");
    return;
  }
  auto rate = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  auto ratio = [](double theirsSeconds, double oursSeconds) {
    return theirsSeconds > 0 && oursSeconds > 0 ? theirsSeconds / oursSeconds : 0.0;
  };
  const double n = rows;
  state.counters["append_ours/s"] = rate(n, ours.Append);
  state.counters["append_sqlite/s"] = rate(n, theirs.Append);
  state.counters["append_ratio"] = ratio(theirs.Append, ours.Append);
  state.counters["read_ours/s"] = rate(n, ours.Read);
  state.counters["read_sqlite/s"] = rate(n, theirs.Read);
  state.counters["read_ratio"] = ratio(theirs.Read, ours.Read);
}

BENCHMARK(BM_TableComponentVsSqlite)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
