// What the C interface of brenmox.h costs over the calls it wraps, and a
// bulk insert through it against SQLite:
//
//   Query_*   the query steps of the SQL bench (point, range, group, join),
//             each prepared once and executed again, every result row and
//             column read: directly on the SQL layer (a statement and an
//             accessor on its result) and through the C interface (a
//             statement handle, a result table handle and BmxTableGetStr).
//             "overhead" is the C interface's time over the direct one
//             minus 1 (goal: below 0.05 on every step).
//   Insert    one prepared INSERT with BmxStmtSetParam and BmxStmtExecute
//             for every row in one transaction, against SQLite's prepared
//             bind, step and reset in one transaction with synchronous=OFF.
//             "ratio" is SQLite's time over ours (goal: at least 1).
//   RecNo     BmxTableGetRecNo against the cursor call it wraps; "overhead"
//             as above.
//
// BMX_CAPI_BENCH_ROWS sets the rows of the query table (default 100,000;
// 1,000,000 for the full run) and of the insert.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenmox::bmxsql::TBmxStatement;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

std::u16string W(const std::string& text) { return platform::AnsiToWide(text); }

int32_t Rows() {
  const char* env = std::getenv("BMX_CAPI_BENCH_ROWS");
  return env ? std::max(1000, std::atoi(env)) : 100000;
}

// One database made through the C interface, with the table t of the SQL
// bench; the direct side works on the same session.
struct TDatabase {
  std::filesystem::path Dir;
  int16_t Session = 0;
  int32_t RowCount = 0;

  TDatabase() {
    Dir = std::filesystem::temp_directory_path() / ("bmx_capi_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    const std::string path = (Dir / "db").string();
    Session = BmxCreateSession("");
    Require(Session > 0, "session");
    Require(BmxSessCreateDatabase(Session, dbtDbDirectory, path.c_str(), tmlUnmanaged, temNone, u"") == 0, "create");
    Require(BmxSessOpenDb(Session, path.c_str(), nullptr, u"", 40 * 1024, 0) == 0, "open");
    Exec("CREATE TABLE t (k INTEGER, v INTEGER, g INTEGER, s CHAR(10))");
    Exec("CREATE TABLE u (k INTEGER, w INTEGER)");
    RowCount = Rows();
    std::mt19937 random{20261216};
    const int16_t insert = Prepare("INSERT INTO t VALUES (:k, :v, :g, :s)", {"k", "v", "g", "s"});
    Require(BmxSessBeginTransaction(Session) == 0, "begin");
    for (int32_t i = 1; i <= RowCount; ++i) {
      std::string text;
      for (int c = 0; c < 10; ++c) text += char('a' + random() % 4);
      BmxStmtSetParam(insert, "k", W(std::to_string(i)).c_str(), 1);
      BmxStmtSetParam(insert, "v", W(std::to_string(random() % 1000)).c_str(), 1);
      BmxStmtSetParam(insert, "g", W(std::to_string(random() % 50)).c_str(), 1);
      BmxStmtSetParam(insert, "s", W(text).c_str(), int32_t(text.size()));
      Require(BmxStmtExecute(insert) == 1, "insert");
    }
    const int16_t insertU = Prepare("INSERT INTO u VALUES (:k, :w)", {"k", "w"});
    for (int32_t i = 1; i <= 100; ++i) {
      BmxStmtSetParam(insertU, "k", W(std::to_string(random() % uint32_t(RowCount) + 1)).c_str(), 1);
      BmxStmtSetParam(insertU, "w", W(std::to_string(i)).c_str(), 1);
      Require(BmxStmtExecute(insertU) == 1, "insert u");
    }
    Require(BmxSessEndTransaction(Session) == 0, "commit");
    BmxStmtDelete(insert);
    BmxStmtDelete(insertU);
    Exec("CREATE INDEX tk ON t (k)");
  }
  ~TDatabase() {
    BmxSessDelete(Session);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  int16_t Prepare(const std::string& sql, const std::vector<std::string>& params = {}) {
    const int16_t s = BmxSessCreateStatement(Session);
    Require(s > 0 && BmxStmtSetSQLText(s, W(sql).c_str()) == 0, "text " + sql);
    for (const std::string& p : params) BmxStmtAddParam(s, p.c_str(), 0);
    for (const std::string& p : params) BmxStmtSetParam(s, p.c_str(), u"0", 1);
    Require(BmxStmtPrepare(s, 0) == 0, "prepare " + sql);
    return s;
  }
  void Exec(const std::string& sql) {
    const int16_t s = Prepare(sql);
    Require(BmxStmtExecute(s) >= 0, sql);
    BmxStmtDelete(s);
  }
  brenmox::TBmxLocalSession* Local() const { return brenmox::bmxeng::LocalSession(Session); }
};

TDatabase& Database() {
  static TDatabase database;
  return database;
}

struct TQuery {
  std::string Sql;
  std::vector<std::string> Params;
  int Runs;
};

// Direct: the statement of the SQL layer and an accessor on its result,
// every column read as text.
int64_t RunDirect(TDatabase& d, TBmxStatement& s, const TQuery& q, int32_t value) {
  for (const std::string& p : q.Params)
    s.SetParamValue(W(p), W(std::to_string(p == "b" ? value + 1000 : value)), 1);
  Require(s.Execute() >= 0, "direct " + q.Sql);
  const int16_t slot = s.GetResultRltnIdx();
  if (slot < 1) return 0;
  brenmox::TBmxAccessor reader(d.Session, uint16_t(slot), "Bench_Read");
  const int32_t columns = reader.GetRelation()->GetColumnCount();
  std::string text;
  int64_t rows = 0;
  for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next(), ++rows)
    for (int32_t c = 1; c <= columns; ++c) {
      reader.GetAsStringA(c, text);
      benchmark::DoNotOptimize(text.data());
    }
  return rows;
}

// Through the C interface: a statement handle, a result table handle and
// BmxTableGetStr by column name.
int64_t RunCapi(int16_t s, const TQuery& q, int32_t value, const std::vector<std::string>& names) {
  for (const std::string& p : q.Params)
    BmxStmtSetParam(s, p.c_str(), W(std::to_string(p == "b" ? value + 1000 : value)).c_str(), 1);
  Require(BmxStmtExecute(s) >= 0, "capi " + q.Sql);
  const int16_t table = BmxStmtCreateResultTableHdl(s);
  if (table <= 0) return 0;
  char text[256];
  int64_t rows = 0;
  for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1), ++rows)
    for (const std::string& name : names) {
      BmxTableGetStr(table, name.c_str(), text, 255);
      benchmark::DoNotOptimize(text);
    }
  BmxTableDelete(table);
  return rows;
}

void RunQuery(benchmark::State& state, const TQuery& q) {
  TDatabase& d = Database();
  for (auto _ : state) {
    TBmxStatement direct(d.Local());
    Require(direct.SetText(W(q.Sql)) == 0, q.Sql);
    for (const std::string& p : q.Params) direct.AddParameter(W(p), 0);
    for (const std::string& p : q.Params) direct.SetParamValue(W(p), u"0", 1);
    Require(direct.Prepare() == 0, "prepare " + q.Sql);
    const int16_t capi = d.Prepare(q.Sql, q.Params);
    // The result's column names, asked once as a host does.
    std::vector<std::string> names;
    {
      Require(BmxStmtExecute(capi) >= 0, q.Sql);
      const int16_t table = BmxStmtCreateResultTableHdl(capi);
      for (int16_t c = 1; table > 0 && c <= BmxTableGetNumFields(table); ++c) {
        char name[64] = {};
        BmxTableGetFieldName(table, c, name, 63);
        names.push_back(name);
      }
      if (table > 0) BmxTableDelete(table);
    }
    double directTime = 0, capiTime = 0;
    std::mt19937 random{7};
    for (int run = 0; run < q.Runs; ++run) {
      const int32_t value = int32_t(random() % uint32_t(d.RowCount)) + 1;
      int64_t directRows = 0, capiRows = 0;
      // The sides take turns at going first.
      for (int side = 0; side < 2; ++side) {
        const auto start = Clock::now();
        if ((side + run) % 2 == 0) {
          directRows = RunDirect(d, direct, q, value);
          directTime += Seconds(start);
        } else {
          capiRows = RunCapi(capi, q, value, names);
          capiTime += Seconds(start);
        }
      }
      Require(directRows == capiRows, "rows differ in " + q.Sql);
    }
    BmxStmtDelete(capi);
    state.counters["overhead"] = capiTime / directTime - 1;
    state.counters["direct_ms_per_run"] = 1000 * directTime / q.Runs;
    state.counters["capi_ms_per_run"] = 1000 * capiTime / q.Runs;
  }
}

void BM_Query_Point(benchmark::State& state) {
  RunQuery(state, {"SELECT v FROM t WHERE k = :a", {"a"}, 1000});
}
void BM_Query_Range(benchmark::State& state) {
  RunQuery(state, {"SELECT k, v FROM t WHERE k BETWEEN :a AND :b ORDER BY k", {"a", "b"}, 100});
}
void BM_Query_Group(benchmark::State& state) {
  RunQuery(state, {"SELECT g, COUNT(*) AS n, SUM(v) AS total FROM t GROUP BY g", {}, 3});
}
void BM_Query_Join(benchmark::State& state) {
  RunQuery(state, {"SELECT t.v, u.w FROM u INNER JOIN t ON u.k = t.k", {}, 50});
}

void BM_Insert(benchmark::State& state) {
  TDatabase& d = Database();
  const int32_t rows = d.RowCount;
  for (auto _ : state) {
    d.Exec("CREATE TABLE bulk (k INTEGER, v INTEGER, s CHAR(10))");
    const int16_t insert = d.Prepare("INSERT INTO bulk VALUES (:k, :v, :s)", {"k", "v", "s"});
    auto start = Clock::now();
    Require(BmxSessBeginTransaction(d.Session) == 0, "begin");
    for (int32_t i = 1; i <= rows; ++i) {
      BmxStmtSetParam(insert, "k", W(std::to_string(i)).c_str(), 1);
      BmxStmtSetParam(insert, "v", W(std::to_string(i % 1000)).c_str(), 1);
      BmxStmtSetParam(insert, "s", u"abcdefghij", 10);
      Require(BmxStmtExecute(insert) == 1, "insert");
    }
    Require(BmxSessEndTransaction(d.Session) == 0, "commit");
    const double ours = Seconds(start);
    BmxStmtDelete(insert);
    d.Exec("DROP TABLE bulk");

    sqlite3* lite = nullptr;
    const std::string path = (d.Dir / "lite.db").string();
    std::filesystem::remove(path);
    Require(sqlite3_open(path.c_str(), &lite) == SQLITE_OK, "sqlite");
    sqlite3_exec(lite, "PRAGMA synchronous=OFF; CREATE TABLE bulk (k INTEGER, v INTEGER, s CHAR(10))", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO bulk VALUES (?, ?, ?)", -1, &statement, nullptr);
    start = Clock::now();
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t i = 1; i <= rows; ++i) {
      // Values travel as texts on our side; SQLite's bind takes them as texts too.
      const std::string k = std::to_string(i), v = std::to_string(i % 1000);
      sqlite3_bind_text(statement, 1, k.c_str(), int(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 3, "abcdefghij", 10, SQLITE_STATIC);
      Require(sqlite3_step(statement) == SQLITE_DONE, "sqlite step");
      sqlite3_reset(statement);
    }
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
    const double theirs = Seconds(start);
    sqlite3_finalize(statement);
    sqlite3_close(lite);
    state.counters["ratio"] = theirs / ours;
    state.counters["ours_rows_per_s"] = rows / ours;
    state.counters["sqlite_rows_per_s"] = rows / theirs;
  }
}

void BM_RecNo(benchmark::State& state) {
  TDatabase& d = Database();
  const int16_t relation = BmxSessFindRltnHdl(d.Session, u"t");
  const int16_t table = BmxTableCreate(relation, "Bench");
  Require(table > 0, "table");
  BmxTableSetRecNo(table, 5);
  brenmox::TBmxCursor* cursor = brenmox::TBmxCursor::GetCursor(table);
  constexpr int kCalls = 5000000;
  for (auto _ : state) {
    auto start = Clock::now();
    int64_t sum = 0;
    for (int i = 0; i < kCalls; ++i) {
      sum += cursor->GetRecordNo();
      benchmark::DoNotOptimize(sum);
    }
    const double direct = Seconds(start);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      sum += BmxTableGetRecNo(table);
      benchmark::DoNotOptimize(sum);
    }
    const double capi = Seconds(start);
    state.counters["overhead"] = capi / direct - 1;
    state.counters["direct_ns"] = 1e9 * direct / kCalls;
    state.counters["capi_ns"] = 1e9 * capi / kCalls;
  }
  BmxTableDelete(table);
}

#define CAPI_STEP(name) BENCHMARK(name)->Iterations(1)->Unit(benchmark::kMillisecond)
CAPI_STEP(BM_Query_Point);
CAPI_STEP(BM_Query_Range);
CAPI_STEP(BM_Query_Group);
CAPI_STEP(BM_Query_Join);
CAPI_STEP(BM_Insert);
CAPI_STEP(BM_RecNo);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  BmxShutDown();
  benchmark::Shutdown();
  return 0;
}
