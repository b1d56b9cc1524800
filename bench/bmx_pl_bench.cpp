// The procedural language's interpreter on a counting loop with integer
// arithmetic and on a recursive procedure, against the same computations
// in a Python 3 script (timing only the computation, inside the script)
// and, for the loop, SQLite's WITH RECURSIVE:
//
//   loop:  t := t + (i mod 7) * 3 for i from 1 to N (N = 1,000,000);
//   calls: fib(n) = fib(n - 1) + fib(n - 2), fib(0) = 0, fib(1) = 1, for
//          n = 24 (75,024 calls).
//
// Counters: "python_loop_ratio" and "python_call_ratio" divide Python's
// time by ours (above 1: ours is faster), "sqlite_loop_ratio" SQLite's
// time by ours. The loop count can be set with BMX_PL_BENCH_N.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/language/bmxplcompiler.h"

namespace {

int64_t LoopCount() {
  const char* n = std::getenv("BMX_PL_BENCH_N");
  return n ? std::atoll(n) : 1000000;
}
constexpr int FibN = 24;

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Runs the script with python3; its last line is the seconds it measured.
double PythonSeconds(const std::string& script) {
  const std::string path = "/tmp/bmx_pl_bench_" + std::to_string(::getpid()) + ".py";
  if (brenmox::WriteText(path, script) != 0) return -1;
  FILE* pipe = popen(("python3 -S -E " + path).c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out = buffer;
  pclose(pipe);
  std::remove(path.c_str());
  return out.empty() ? -1 : std::atof(out.c_str());
}

double SqliteLoopSeconds(int64_t n, int64_t& total) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const std::string sql = "WITH RECURSIVE c(i, t) AS (SELECT 1, 0 UNION ALL SELECT i + 1, t + (i % 7) * 3 FROM c "
                          "WHERE i <= " + std::to_string(n) + ") SELECT max(t) FROM c";
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  const auto start = std::chrono::steady_clock::now();
  if (sqlite3_step(statement) == SQLITE_ROW) total = sqlite3_column_int64(statement, 0);
  const double seconds = Seconds(start);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return seconds;
}

void PlLoopAndCalls(benchmark::State& state) {
  const int64_t n = LoopCount();
  brenmox::testing::TTestSession session;
  brenmox::TBmxCompiler compiler(session.Session, *session.GetServices());
  const auto compile = [&](const std::string& text) {
    compiler.ClearCode();
    if (compiler.Compile(0, brenmox::CreateTextListFromAnsiString(text), "bench.mod", brenmox::mtProgram,
                         brenmox::ttMemory) != 0)
      state.SkipWithError("compile");
  };
  const auto value = [&](const char* name) {
    brenmox::TBmxVariant v;
    int16_t side = 0;
    session.Vars().GetVarAsVariant(session.Vars().FindVariable(name), 3, v, side);
    return brenmox::BmxVariantGetInt64(v);
  };
  compile("var t = 0\r\nvar i = 0\r\nfor i := 1 to " + std::to_string(n) + "\r\nt := t + (i mod 7) * 3\r\nnext\r\n");
  double loopSeconds = 0, callSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (compiler.Run() != 0) state.SkipWithError("loop run");
    loopSeconds = Seconds(start);
  }
  const int64_t ourTotal = value("t");
  compile("procedure fib(a: Integer): Integer\r\nif a <= 1\r\nreturn a\r\nend\r\nreturn fib(a - 1) + fib(a - 2)\r\n"
          "endproc\r\nvar r = 0\r\nr := fib(" + std::to_string(FibN) + ")\r\n");
  {
    auto start = std::chrono::steady_clock::now();
    if (compiler.Run() != 0) state.SkipWithError("call run");
    callSeconds = Seconds(start);
  }
  const int64_t ourFib = value("r");
  const double pyLoop = PythonSeconds("import time\ns = time.perf_counter()\nt = 0\nfor i in range(1, " +
                                      std::to_string(n) + " + 1):\n    t = t + (i % 7) * 3\n"
                                      "e = time.perf_counter() - s\nassert t == " + std::to_string(ourTotal) +
                                      "\nprint(e)\n");
  const double pyCall = PythonSeconds("import time\nimport sys\nsys.setrecursionlimit(10000)\n"
                                      "def fib(a):\n    if a <= 1:\n        return a\n    return fib(a - 1) + fib(a - 2)\n"
                                      "s = time.perf_counter()\nr = fib(" + std::to_string(FibN) + ")\n"
                                      "e = time.perf_counter() - s\nassert r == " + std::to_string(ourFib) +
                                      "\nprint(e)\n");
  int64_t sqliteTotal = 0;
  const double sqliteLoop = SqliteLoopSeconds(n, sqliteTotal);
  if (sqliteTotal != ourTotal) state.SkipWithError("sqlite total differs");
  state.counters["loop_s"] = loopSeconds;
  state.counters["call_s"] = callSeconds;
  state.counters["python_loop_s"] = pyLoop;
  state.counters["python_call_s"] = pyCall;
  state.counters["sqlite_loop_s"] = sqliteLoop;
  if (pyLoop > 0) state.counters["python_loop_ratio"] = pyLoop / loopSeconds;
  if (pyCall > 0) state.counters["python_call_ratio"] = pyCall / callSeconds;
  state.counters["sqlite_loop_ratio"] = sqliteLoop / loopSeconds;
}
BENCHMARK(PlLoopAndCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
